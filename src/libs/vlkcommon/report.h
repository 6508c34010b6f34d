#pragma once

#include <cstdarg>

#include "vlkcommon/service_table.h"

// Log levels: a message of a level is written when the level passes the log's threshold.
constexpr int LOGLVL_NONE = 0;
constexpr int LOGLVL_CRITICAL = 1;
constexpr int LOGLVL_ERROR = 2;
constexpr int LOGLVL_WARNING = 3;
constexpr int LOGLVL_DEBUG = 4;
constexpr int LOGLVL_ALWAYS = 127;

// Where the messages of vlkcommon itself go. vlkcommon calls nothing above it, so it reports
// through this table; the log installs its own when it is linked in (vlklog/log.cpp). Without
// one the messages are dropped.
struct report_sink_t {
    // True when a message of this level would be written.
    bool (*enabled)(int level);
    // Formats and writes one message of an enabled level.
    void (*write)(int level, const char* format, va_list args);
};

const report_sink_t* install_service(const report_sink_t* sink);

// Formats and hands one message to the installed sink when its level is enabled there.
// True when a message of this level would reach the sink: callers that pay for their
// arguments ask once before a loop.
bool common_report_enabled(int level);

void common_report(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
