#pragma once

#include <cstddef>
#include <cstdint>

// What both implementations of vlk_execute_wait share: the reading of a command's output
// against one deadline, over two small primitives that each platform implements.

// "timeout while executing a shell script"
extern const char* const EXECUTE_TIMEOUT_TEXT;

// Milliseconds of a steady clock: the time limit must not move with the wall clock.
int64_t execute_clock_ms();

// The read end of a command's output pipe, as the platform knows it (not owned).
struct execute_pipe_t;

enum class execute_pipe_state_t {
    READABLE, // bytes are waiting
    QUIET,    // nothing arrived within the limit (or the wait was interrupted)
    ENDED,    // every writer has closed the pipe, or it cannot be read any more
};

// Waits at most ms milliseconds for the pipe to have bytes or to end.
execute_pipe_state_t execute_wait_readable(execute_pipe_t* pipe, int64_t ms);

// Reads what is waiting, at most size bytes: the count, 0 when nothing came this time, -1 at
// the end of the pipe. Called only after execute_wait_readable said READABLE, so it never blocks.
int64_t execute_read_some(execute_pipe_t* pipe, char* buf, size_t size);

// Reads what the command writes until every writer has closed the pipe (SUCCEED), or until
// the deadline (a execute_clock_ms value) passes, however steadily the command prints
// (TIMEOUT_ERROR). The first EXECUTE_MAX_OUTPUT_LEN bytes are kept and the rest is read and
// dropped, so that a command with more to say is never blocked on a full pipe; the text is
// terminated either way.
int execute_read_output(execute_pipe_t* pipe, char* out, int64_t deadline_ms);

// The platform's half of vlk_execute_wait: runs the command (cmd /C in a job object on
// Windows, /bin/sh -c below a keeper on Linux), reads its output into out (EXECUTE_OUTPUT_SIZE
// bytes) and ends whatever it started. SUCCEED, FAIL with the error text set, or TIMEOUT_ERROR.
int execute_run(const char* command, char* out, char* error_buf, size_t error_size, int timeout);

// Formats the error text into the caller's buffer, cut to its size (nothing when size is 0).
void execute_error(char* error_buf, size_t error_size, const char* format, ...) __attribute__((format(printf, 3, 4)));
