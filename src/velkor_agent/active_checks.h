#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vlkcommon/global_regexp.h"

// The list of active checks an active-checks thread fetches from its server. Every thread has
// its own list (and its own value buffer and global regular expressions), held in thread-local
// storage, so nothing here is locked and each operation works on the calling thread's list.

constexpr int CHECK_ACTIVE = 0;
constexpr int CHECK_NOT_SUPPORTED = 3;

// Size of the buffers every value of a reply is read into, terminator included.
constexpr size_t CHECK_VALUE_BUFFER_SIZE = 2048;
// Initial reserve of the request document.
constexpr size_t ACTIVE_REQUEST_RESERVE = 4096;
// At most this many leading characters of "lastlogsize" are looked at.
constexpr size_t LASTLOGSIZE_MAX_DIGITS = 21;
constexpr int DEFAULT_LISTEN_PORT = 10050;

// What a logrt check knows, within one run, of the file it is reading, so that it finds that
// file again after a rotation renamed or copied it. It holds only at the position it was
// taken at (lastlogsize and mtime): at any other, as after a start, the file is unknown.
struct log_follow_t {
    bool known = false;
    std::string name;  // the name it was last read under
    uint64_t device = 0;
    uint64_t index = 0;
    int64_t mtime_ns = 0;
    uint64_t lastlogsize = 0;
    int mtime = 0;
    std::string head;  // the file's first bytes (up to LOG_FOLLOW_HEAD_SIZE)
};

// Where a log, logrt or eventlog check has come to. The readers move it on in place, line by
// line (or record by record), and every value passed on carries it as it is after its line.
struct log_position_t {
    uint64_t lastlogsize = 0;  // a byte offset in the file, or the last event record number
    int mtime = 0;             // logrt: the modification time of the file being read
    log_follow_t follow;       // logrt: that file, as this run knows it
};

struct active_check_t {
    std::string key;       // as the server expanded it: what is evaluated
    std::string key_orig;  // as configured on the server: what values are reported under
    int refresh = 0;         // the server's delay, as it was sent (it may be 0 or negative)
    int64_t nextcheck = 0;   // seconds of the scheduling clock (steady_seconds); 0: due at once
    int status = CHECK_ACTIVE;
    unsigned char start_at_end = 0;
    log_position_t position;
};

// A check runs at most once a second, whatever delay the server gave it.
constexpr int MIN_CHECK_INTERVAL = 1;
// The seconds between two runs of a check.
int check_interval(const active_check_t& check);

// The number at the start of a reply's value, read like the C library's atoi (blanks, a sign,
// the leading digits; 0 when there are none) but held to the range of int instead of
// overflowing.
int leading_int(const char* text);

// Creates the empty list and, on the thread's first call, the thread's value buffer.
void init_active_metrics();
void disable_all_metrics();
void add_check(const char* key, const char* key_orig, int refresh, uint64_t lastlogsize, int mtime);
// The smallest nextcheck among active checks, or FAIL when none is active.
int64_t get_min_nextcheck();
// Asks the server for the list and merges the reply: SUCCEED when connect, send and receive
// worked, whatever the reply held.
int refresh_active_checks(const char* host, uint16_t port);
// Parses a reply (modified in place) and merges it into the list.
int parse_list_of_checks(char* text);
// Releases the list and the thread's global regular expressions.
void free_active_metrics();

// The calling thread's list, in the order checks first arrived. Checks the server stopped
// sending stay in it, disabled, so the list never shrinks while the thread runs. Checks are
// added only by add_check, which keeps an index by key_orig beside the list.
std::vector<active_check_t>& active_check_list();

// The calling thread's global regular expressions, as match_with_regexps takes them.
struct active_regexps_t {
    global_regexp_t* list = nullptr;
    int capacity = 0;
    int count = 0;
};
active_regexps_t& active_regexp_list();

// Builds the "active checks" request from the settings into text.
void build_active_checks_request(std::string* text);
