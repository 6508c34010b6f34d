#include "velkor_agent/eventlog_channel_source.h"

// Linux has no event channels: eventlog checks stay not supported.
const event_channel_source_t* platform_event_channel_source()
{
    static constexpr event_channel_source_t none{};
    return &none;
}
