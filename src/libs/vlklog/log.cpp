#include "vlklog/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "vlkcommon/console.h"

namespace {

// Until the log is opened every message goes to standard error with threshold 3.
std::atomic<int> log_target{LOG_TARGET_CONSOLE};
std::atomic<int> log_threshold{LOGLVL_WARNING};

constexpr int MESSAGE_BUFFER_SIZE = 65536;

const char* console_format(int level)
{
    switch (level) {
    case LOGLVL_CRITICAL: return "ERROR: %s";
    case LOGLVL_ERROR: return "Error: %s";
    case LOGLVL_WARNING: return "Warning: %s";
    case LOGLVL_DEBUG: return "DEBUG: %s";
    default: return "%s";
    }
}

} // namespace

bool vlk_log_enabled(int level)
{
    if (level == LOGLVL_ALWAYS)
        return true;
    return level != LOGLVL_NONE && level <= log_threshold.load();
}

void vlk_log(int level, const char* format, ...)
{
    if (!vlk_log_enabled(level))
        return;
    static thread_local char message[MESSAGE_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (log_target.load() == LOG_TARGET_CONSOLE)
        console_error(console_format(level), message);
}
