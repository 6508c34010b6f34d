#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vlkcommon/service_table.h"

// What the log needs from the operating system; win32/ and posix/ implement it.

// Local wall-clock time, read once per message.
struct log_time_t {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
    long milliseconds;
};
void log_local_time(log_time_t* time);

// Files by UTF-8 path, in binary mode and not inherited by child processes. The open
// functions return null with errno set; the others SUCCEED, or FAIL with errno set.
std::FILE* log_file_open_append(const char* path);
std::FILE* log_file_open_truncate(const char* path);
int log_file_size(const char* path, uint64_t* size);
int log_file_remove(const char* path);
int log_file_rename(const char* from, const char* to);

// One event-log record as the logger builds it: message 1 of the executable's message
// table ("%1 %2") with the thread prefix and the message as its two insertion strings.
constexpr uint16_t LOG_EVENT_ERROR = 0x0001;       // EVENTLOG_ERROR_TYPE
constexpr uint16_t LOG_EVENT_WARNING = 0x0002;     // EVENTLOG_WARNING_TYPE
constexpr uint16_t LOG_EVENT_INFORMATION = 0x0004; // EVENTLOG_INFORMATION_TYPE
constexpr uint32_t LOG_EVENT_ID = 1;
constexpr uint16_t LOG_EVENT_CATEGORY = 0;
constexpr std::size_t LOG_EVENT_PREFIX_MAX = 19;

struct log_event_t {
    int level = 0;
    uint16_t type = LOG_EVENT_INFORMATION;
    uint16_t category = LOG_EVENT_CATEGORY;
    uint32_t event_id = LOG_EVENT_ID;
    std::u16string thread_prefix; // "[%li]: ", at most LOG_EVENT_PREFIX_MAX characters
    std::u16string message;
    const char* text = nullptr; // the message as UTF-8, for targets that take UTF-8
};

// Builds the record for one message of the event-log target.
log_event_t make_log_event(int level, long thread_id, const char* message);

// The system event log (syslog on Linux). Failures are not reported.
void log_eventlog_open(const char* source_name);
void log_eventlog_report(const log_event_t& event);
void log_eventlog_close();

// The event-log target's calls: the three above by default. Tests capture the records instead
// of reporting them (Wine keeps no events) with service_guard_t<log_eventlog_api_t>.
struct log_eventlog_api_t {
    void (*open)(const char* source_name);
    void (*report)(const log_event_t& event);
    void (*close)();
};
const log_eventlog_api_t* install_service(const log_eventlog_api_t* api);
