#pragma once

#include <cstddef>

// Names the process reports under; set once by the entry function.
constexpr std::size_t NAME_BUFFER_SIZE = 64;
extern char program_name[256];
extern char service_name[NAME_BUFFER_SIZE];
extern char event_source_name[NAME_BUFFER_SIZE];

// Sets program_name from argv[0]: what follows the last '/' or '\\'.
void set_program_name(const char* argv0);

// "<program> [<thread id>]: <message>\n" on standard error, flushed.
void console_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The calling thread's system identifier (GetCurrentThreadId on Windows, gettid on Linux).
long current_thread_id();
