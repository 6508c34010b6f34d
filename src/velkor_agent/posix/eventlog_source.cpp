#include "velkor_agent/eventlog_source.h"

// Linux has no classic event log: eventlog checks stay not supported.
const eventlog_source_t* platform_eventlog_source()
{
    static const eventlog_source_t none{};
    return &none;
}
