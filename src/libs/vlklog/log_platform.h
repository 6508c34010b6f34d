#pragma once

#include <cstdint>
#include <cstdio>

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

// The system event log (syslog on Linux). Failures are not reported.
void log_eventlog_open(const char* source_name);
void log_eventlog_write(int level, long thread_id, const char* message);
void log_eventlog_close();
