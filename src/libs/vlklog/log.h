#pragma once

#include <cstddef>

#include "vlkcommon/report.h"  // the levels

// Log targets.
constexpr int LOG_TARGET_CONSOLE = 0;
constexpr int LOG_TARGET_EVENTLOG = 1;
constexpr int LOG_TARGET_FILE = 2;

// Longest log file path, without the terminator; longer paths end the process at open.
constexpr int MAX_LOG_PATH_LEN = 2047;

// Longest message text written, in bytes before escaping. A longer message is cut there (never
// inside a UTF-8 sequence) and its line ends with " ... [cut: <n> bytes in all]".
constexpr size_t LOG_MESSAGE_MAX = 65536;

// What the log is set up with besides its target and threshold. file_size_mb is LogFileSize:
// the file target is renamed to "<path>.old" once it grows beyond this many MiB; 0 never.
struct log_config_t {
    int file_size_mb = 1;
};

// Takes the configuration for every later message; until then the defaults above hold.
void vlk_log_configure(const log_config_t& config);

// Opens the target for the rest of the process: LOG_TARGET_FILE with a path, otherwise the
// event log (syslog on Linux). Level 0 opens nothing. Returns SUCCEED or ends the process (-1).
int vlk_log_open(int target, int level, const char* path);

// Releases the target's resources (event source, log mutex); the target itself is kept.
void vlk_log_close();

// Writes one message when its level passes the threshold (127 always does, 0 never). Control
// characters of the message (below 0x20, and 0x7F) are written escaped (\n, \r, \t, \xNN), so
// that one call is always one line whatever outside text the message carries.
void vlk_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// True when a message of this level would be written (lets callers skip costly formatting).
bool vlk_log_enabled(int level);

// Back to the state before vlk_log_open (console, threshold 3, the default configuration),
// after closing what was open.
// For tests that open the log several times in one process.
void vlk_log_reset();
