#include "velkor_agent/eventlog_channel_source.h"

// Linux has no event channels: eventlog checks stay not supported.
event_channel_source_t platform_event_channel_source()
{
    return event_channel_source_t{};
}
