#pragma once

#include <cstddef>
#include <cstdint>

// What both implementations of vlk_execute_wait share.

// "timeout while executing a shell script"
extern const char* const EXECUTE_TIMEOUT_TEXT;

// Milliseconds of a steady clock: the time limit must not move with the wall clock.
int64_t execute_clock_ms();

// Last step of vlk_execute_wait: sets the timeout text, logs any other error text and frees
// the output on failure. Returns ret.
int execute_finish(int ret, char** output, char* error_buf, size_t error_size);

// Formats the error text into the caller's buffer, cut to its size (nothing when size is 0).
void execute_error(char* error_buf, size_t error_size, const char* format, ...) __attribute__((format(printf, 3, 4)));
