#pragma once

// Log levels.
constexpr int LOGLVL_NONE = 0;
constexpr int LOGLVL_CRITICAL = 1;
constexpr int LOGLVL_ERROR = 2;
constexpr int LOGLVL_WARNING = 3;
constexpr int LOGLVL_DEBUG = 4;
constexpr int LOGLVL_ALWAYS = 127;

// Log targets.
constexpr int LOG_TARGET_CONSOLE = 0;
constexpr int LOG_TARGET_EVENTLOG = 1;
constexpr int LOG_TARGET_FILE = 2;

// Writes one message when its level passes the threshold (127 always does, 0 never).
void vlk_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// True when a message of this level would be written (lets callers skip costly formatting).
bool vlk_log_enabled(int level);
