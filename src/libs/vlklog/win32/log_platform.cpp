/*
 * Supplies the Windows side of logging: local time, log file operations and the event log. Paths
 * go through to_wide_path before each file call, and both open functions share open_stream, which
 * hands back a stdio stream or null. The event log functions share one process-wide handle, so
 * opening comes before reporting, and closing clears the handle.
 */
#include "vlklog/log_platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "vlkcommon/result_codes.h"
#include "vlklog/log.h"
#include "vlkcommon/win32/long_path.h"
#include "vlkcommon/win32/wide.h"

namespace {

// log_eventlog_report passes event.type to ReportEventW without translating it, so these values
// must stay equal.
static_assert(LOG_EVENT_ERROR == EVENTLOG_ERROR_TYPE && LOG_EVENT_WARNING == EVENTLOG_WARNING_TYPE &&
              LOG_EVENT_INFORMATION == EVENTLOG_INFORMATION_TYPE);

HANDLE event_source = nullptr;

// Not inheritable: a command started by another thread while the file is open would keep it
// open in the child, and the next rotation could not rename it.
std::FILE* open_stream(const char* path, int flags, const char* mode)
{
    const std::wstring wide_path = to_wide_path(path);
    // _SH_DENYNO lets others open the log while it is being written.
    const int fd = _wsopen(wide_path.c_str(), flags | _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                           _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return nullptr;
    std::FILE* file = _fdopen(fd, mode);
    // On success the stream owns fd and fclose closes it. On failure fd is closed here, with errno
    // kept because _close may overwrite it.
    if (file == nullptr) {
        const int saved = errno;
        _close(fd);
        errno = saved;
    }
    return file;
}

} // namespace

void log_local_time(log_time_t* time)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    time->year = now.wYear;
    time->month = now.wMonth;
    time->day = now.wDay;
    time->hour = now.wHour;
    time->minute = now.wMinute;
    time->second = now.wSecond;
    time->milliseconds = now.wMilliseconds;
}

std::FILE* log_file_open_append(const char* path)
{
    return open_stream(path, _O_APPEND, "ab");
}

std::FILE* log_file_open_truncate(const char* path)
{
    return open_stream(path, _O_TRUNC, "wb");
}

// Joins two 32-bit halves: high 1 and low 5 give 4294967301. On failure *size is left unchanged.
int log_file_size(const char* path, uint64_t* size)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(to_wide_path(path).c_str(), GetFileExInfoStandard, &data))
        return FAIL;
    *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return SUCCEED;
}

int log_file_remove(const char* path)
{
    return _wremove(to_wide_path(path).c_str()) == 0 ? SUCCEED : FAIL;
}

int log_file_rename(const char* from, const char* to)
{
    return _wrename(to_wide_path(from).c_str(), to_wide_path(to).c_str()) == 0 ? SUCCEED : FAIL;
}

void log_eventlog_open(const char* source_name)
{
    event_source = RegisterEventSourceW(nullptr, to_wide(source_name).c_str());
}

void log_eventlog_report(const log_event_t& event)
{
    LPCWSTR strings[2] = {as_wide(event.thread_prefix), as_wide(event.message)};
    ReportEventW(event_source, event.type, event.category, event.event_id, nullptr, 2, 0, strings, nullptr);
}

void log_eventlog_close()
{
    // Makes closing harmless after a failed open or an earlier close.
    if (event_source != nullptr) {
        DeregisterEventSource(event_source);
        event_source = nullptr;
    }
}
