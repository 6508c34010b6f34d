#pragma once

#include <cstddef>

// Running shell commands: cmd /C on Windows, /bin/sh -c elsewhere. win32/ and posix/
// implement these.

// Size of the output buffer; the last byte is kept for the terminator.
constexpr size_t EXECUTE_OUTPUT_SIZE = 65536;
constexpr size_t EXECUTE_MAX_OUTPUT_LEN = EXECUTE_OUTPUT_SIZE - 1;
// How often a silent command's pipe is looked at, so the time limit is noticed.
constexpr int EXECUTE_POLL_MS = 20;
// Bytes the output pipe holds while the command writes and nobody reads.
constexpr unsigned EXECUTE_PIPE_SIZE = 65536;

// Runs the command, collects what it writes to standard output and standard error (at most
// EXECUTE_MAX_OUTPUT_LEN bytes) and waits at most timeout seconds for it. At the end the
// command and everything it started are ended. *output is (re)allocated to
// EXECUTE_OUTPUT_SIZE bytes and holds the terminated output on SUCCEED; on FAIL and
// TIMEOUT_ERROR it is freed and set to null and error_buf (cut to error_size) says why.
int vlk_execute_wait(const char* command, char** output, char* error_buf, size_t error_size, int timeout);

// Starts the command without waiting for it and without a time limit. SUCCEED when the
// process was started, FAIL otherwise (logged).
int vlk_execute_nowait(const char* command);
