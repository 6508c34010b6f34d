#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velkor_agent/active_checks.h"
#include "velkor_agent/threads.h"

// The active-checks thread: one per ServerActive entry. It keeps its list fresh, runs the
// checks that are due and sends the values in batches.

// After a failed refresh, or with no active check, the thread tries again this much later.
constexpr int ACTIVE_RETRY_SECONDS = 60;

// Buffer sizes of the log, logrt and eventlog parameters, terminator included.
constexpr size_t LOG_PARAM_SIZE = 2048;
constexpr size_t LOG_ENCODING_SIZE = 32;
constexpr size_t LOG_NUMBER_SIZE = 16;
constexpr int MAX_LOG_PARAMS = 5;
constexpr int MAX_EVENTLOG_PARAMS = 7;
// maxlines goes up to the MaxLinesPerSecondLimit setting.
constexpr int MIN_MAXLINES = 1;

constexpr int CHECK_KIND_ORDINARY = 0;
constexpr int CHECK_KIND_LOG = 1;
constexpr int CHECK_KIND_LOGRT = 2;
constexpr int CHECK_KIND_EVENTLOG = 3;

constexpr int LOG_MODE_ALL = 0;
constexpr int LOG_MODE_SKIP = 1;

// By the key's first characters: "log[", "logrt[", "eventlog[" or anything else.
int active_check_kind(const char* key);

// The parameters of a log, logrt or eventlog key. For log and logrt keys: path (with the file
// name pattern for logrt), pattern, encoding (upper-cased), maxlines, mode; for eventlog keys:
// path is the event log's name and severity, source and eventid are parameters 3 to 5.
struct log_check_params_t {
    std::string path;
    std::string pattern;
    std::string encoding;
    std::string severity;
    std::string source;
    std::string eventid;
    int maxlines = 0;
    int mode = LOG_MODE_ALL;
};

// SUCCEED when the key of that kind has valid parameters.
int parse_log_check_params(const char* key, int kind, log_check_params_t* params);

// What one read of a log file or event log gives: a line or record, or none at the end.
struct log_read_t {
    std::optional<std::string> text;
    int timestamp = 0;
    std::optional<std::string> source;
    int event_type = 0;
    unsigned long eventid = 0;
};

// Reads the next line or record after the position and moves the position on past it, in
// place; SUCCEED or FAIL.
using log_reader_t = std::function<int(const log_check_params_t& params, unsigned char start_at_end,
                                       log_position_t* position, log_read_t* out)>;

// The readers of log files, rotated log files and event logs; empty when this build cannot
// read that kind, and such checks are then reported as not supported.
struct log_readers_t {
    log_reader_t log;
    log_reader_t logrt;
    log_reader_t eventlog;
    // Called when a pass of a log, logrt or eventlog check ends, however it ends: a reader
    // may keep a file open from one call to the next within a pass, never beyond it.
    std::function<void()> end_pass;
};
log_readers_t& active_log_readers();
// Calls the readers' end_pass, when there is one.
void end_log_readers_pass();

// The severity code and the name the severity filter sees, by the event type of a record.
void eventlog_severity(int event_type, int* code, const char** name);

// One pass over the checks that are due, which the thread may run in several goes. No value
// is computed, and no line or record read, that the buffer would have to make room for: a
// pass that stops when the buffer is due stops before it, the thread sends the buffer, and the
// pass goes on where it stopped, within the same limits. Otherwise a line or record that a
// persistent value could not take is left for a later pass.
struct active_pass_t {
    int64_t now = 0;             // the checks due at this time are run
    size_t next = 0;             // the index of the check to run next in the list
    long long sent = 0;          // values of that check in this pass so far
    long long read = 0;          // lines or records of that check in this pass so far
    bool stop_when_due = false;  // stop before a value when the buffer is due to go
};

// Runs one log, logrt or eventlog check, counting in *pass (a fresh count when null). false
// when it stopped for the buffer: the check keeps its position (past the last line passed on)
// and its due time.
bool process_log_check(active_check_t* check, int kind, active_pass_t* pass = nullptr);

// Runs the due checks of the pass from pass->next on. true when the pass is over; false when
// it stopped for the buffer (with stop_when_due: the buffer is due; otherwise persistent values
// fill half of it, which ends the pass).
bool run_active_pass(active_pass_t* pass);

// One pass of the thread: runs the checks that are due and sends the buffer to the server
// whenever it is due before the next value. When a send fails, the rest of the pass stores as
// the buffer allows (older values give way; a persistent value that finds no room ends it).
void process_active_checks(const char* server, uint16_t port);

// Thread entry: args->object is the thread's active_server_t.
void active_checks_worker(std::unique_ptr<thread_args_t> args);
