/*
 * Gives the logger its clock, its file operations and its syslog target on POSIX systems. The file
 * functions work from the path alone and keep no descriptor between calls, so a log renamed by
 * another process is found anew at the next open. State exists just for syslog: opening fills the
 * identity and sets a flag, and closing does nothing unless that flag is set.
 */
#include "vlklog/log_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "vlkcommon/console.h"
#include "vlkcommon/result_codes.h"
#include "vlklog/log.h"

namespace {

// openlog keeps the pointer, so the identity must outlive the log.
char syslog_identity[NAME_BUFFER_SIZE];
bool syslog_open = false;

std::FILE* open_stream(const char* path, int flags)
{
    const int fd = ::open(path, flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    // fdopen truncates nothing, even with "wb"; O_TRUNC has already emptied the file in open.
    std::FILE* file = ::fdopen(fd, (flags & O_APPEND) != 0 ? "ab" : "wb");
    if (file == nullptr) {
        // close can overwrite errno, which vlk_log_open prints when the open fails.
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return file;
}

int syslog_priority(int level)
{
    switch (level) {
    case LOGLVL_CRITICAL: return LOG_CRIT;
    case LOGLVL_ERROR: return LOG_ERR;
    case LOGLVL_WARNING: return LOG_WARNING;
    case LOGLVL_DEBUG: return LOG_DEBUG;
    // LOGLVL_ALWAYS (127) ends up here.
    default: return LOG_INFO;
    }
}

} // namespace

void log_local_time(log_time_t* time)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    time->year = local.tm_year + 1900;
    time->month = local.tm_mon + 1;
    time->day = local.tm_mday;
    time->hour = local.tm_hour;
    time->minute = local.tm_min;
    time->second = local.tm_sec;
    // Rounds down, so 999999999 ns gives 999 and the field stays within three digits.
    time->milliseconds = now.tv_nsec / 1000000;
}

std::FILE* log_file_open_append(const char* path)
{
    return open_stream(path, O_APPEND);
}

std::FILE* log_file_open_truncate(const char* path)
{
    return open_stream(path, O_TRUNC);
}

int log_file_size(const char* path, uint64_t* size)
{
    struct stat status {};
    if (::stat(path, &status) != 0)
        return FAIL;
    *size = static_cast<uint64_t>(status.st_size);
    return SUCCEED;
}

int log_file_remove(const char* path)
{
    // unlink, not remove: an empty directory of that name must stay.
    return ::unlink(path) == 0 ? SUCCEED : FAIL;
}

int log_file_rename(const char* from, const char* to)
{
    return std::rename(from, to) == 0 ? SUCCEED : FAIL;
}

void log_eventlog_open(const char* source_name)
{
    std::snprintf(syslog_identity, sizeof(syslog_identity), "%s", source_name);
    ::openlog(syslog_identity, LOG_PID, LOG_DAEMON);
    syslog_open = true;
}

void log_eventlog_report(const log_event_t& event)
{
    // Narrowing each UTF-16 unit to a char loses nothing, because make_log_event builds the prefix
    // from ASCII alone.
    const std::string prefix(event.thread_prefix.begin(), event.thread_prefix.end());
    ::syslog(syslog_priority(event.level), "%s%s", prefix.c_str(), event.text != nullptr ? event.text : "");
}

void log_eventlog_close()
{
    if (syslog_open) {
        ::closelog();
        syslog_open = false;
    }
}
