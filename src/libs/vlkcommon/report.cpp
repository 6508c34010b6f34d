/*
 * Routes each message to the sink currently in the slot, or to a built-in one that refuses every
 * level and discards what it is given.
 */
#include "vlkcommon/report.h"

#include "vlkcommon/service_slot.h"

namespace {

bool never_enabled(int)
{
    return false;
}

void drop_message(int, const char*, va_list) {}

const report_sink_t* no_sink()
{
    static constexpr report_sink_t sink{never_enabled, drop_message};
    return &sink;
}

service_slot_t<report_sink_t> report_slot{no_sink};

}  // namespace

const report_sink_t* install_service(const report_sink_t* sink)
{
    return report_slot.exchange(sink);
}

void common_report(int level, const char* format, ...)
{
    // The slot is read once, so the level check and the write use the same sink even if another is
    // installed between them.
    const report_sink_t& sink = report_slot.current();
    if (!sink.enabled(level))
        return;
    va_list args;
    va_start(args, format);
    sink.write(level, format, args);
    va_end(args);
}

bool common_report_enabled(int level)
{
    return report_slot.current().enabled(level);
}
