#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vlkcommon/precise_time.h"

// The value buffer of an active-checks thread: values wait here for at most BufferSend
// seconds and leave in one "agent data" document. Values of log and event-log checks are
// persistent: they never push each other out and never fill more than half of the buffer,
// so a full buffer always has an ordinary value to give up.

constexpr size_t AGENT_DATA_RESERVE = 4096;
// Size of the buffer the reply's "response" and "info" are read into.
constexpr size_t RESPONSE_VALUE_SIZE = 2048;
// Longest connect time-out of a send, however many values go.
constexpr int MAX_SEND_TIMEOUT = 60;

// One value of an active check: what process_value takes and what the buffer keeps. The log
// fields are those of log, logrt and eventlog checks; 0 (or no source) means "not given", and
// the document then leaves the member out. clock is set when the value is stored.
struct pending_value_t {
    std::string host;
    std::string key;
    std::string value;
    uint64_t lastlogsize = 0;
    int timestamp = 0;
    std::optional<std::string> source;
    int severity = 0;
    precise_time_t clock{0, 0};
    int eventid = 0;
    int mtime = 0;
    unsigned char persistent = 0;
};

struct value_buffer_t {
    std::vector<pending_value_t> values;  // BufferSize elements, allocated once
    int count = 0;                        // the first count elements, oldest first
    int persistent_count = 0;             // persistent values stored since the last good send
    int64_t lastsent = 0;                 // seconds of the scheduling clock (steady_seconds)
};

// Creates the calling thread's buffer with BufferSize elements unless it exists already.
void init_value_buffer();
// Releases the calling thread's buffer (at thread end).
void free_value_buffer();
// The calling thread's buffer, or null before init_value_buffer.
value_buffer_t* thread_value_buffer();

// Stores one value, stamped with the time of storing; it never sends (the active-checks thread
// decides when the buffer goes). In a full buffer an older value gives way: the oldest of the
// same host and key for an ordinary value, else the oldest ordinary one. FAIL only when a
// persistent value finds no room: persistent values hold at most half of the buffer.
int process_value(pending_value_t value);

// Whether a persistent value would find room now.
bool persistent_room(const value_buffer_t* buffer);

// Whether the buffer is to go now, as send_buffer decides: BufferSend seconds after the last
// good send, and at once when it is full or persistent values fill half of it. An empty buffer
// is never due.
bool buffer_due(const value_buffer_t* buffer, int64_t now);

// Sends the buffer when a batch is due. FAIL when the connection or the send failed (the
// values are kept for the next try) or no reply came (the persistent values are kept and go
// again, the others are given up), SUCCEED otherwise.
int send_buffer(const char* server, uint16_t port);

// SUCCEED when the reply's "response" is exactly "success". The text is compacted in place.
int check_response(char* response);

// The "agent data" document of the buffer's values with `now` as its clock.
void build_agent_data(const value_buffer_t* buffer, const precise_time_t& now, std::string* text);
