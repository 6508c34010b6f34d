#include "velkor_agent/eventlog_source.h"

// Linux has no classic event log: eventlog checks stay not supported.
eventlog_source_t platform_eventlog_source()
{
    return eventlog_source_t{};
}
