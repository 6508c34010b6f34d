#include "vlkcommon/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "vlkcommon/service_slot.h"

namespace {

bool never_enabled(int)
{
    return false;
}

void drop_message(int, const char*) {}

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
    const report_sink_t& sink = report_slot.current();
    if (!sink.enabled(level))
        return;
    const int saved_errno = errno;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string message;
    if (length > 0) {
        message.resize(static_cast<size_t>(length));
        std::vsnprintf(message.data(), message.size() + 1, format, again);
    }
    va_end(again);
    sink.write(level, message.c_str());
    errno = saved_errno;
}
