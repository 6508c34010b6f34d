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

// Stores one value (sending a due batch first). The optional numbers are absent when null and
// then stored as 0. FAIL only when a persistent value finds no room.
int process_value(const char* server, uint16_t port, const char* host, const char* key, const char* value,
                  const uint64_t* lastlogsize, const int* mtime, const int* timestamp, const char* source,
                  const int* severity, const int* eventid, unsigned char persistent);

// Sends the buffer when a batch is due. FAIL when the connection or the send failed (the
// values are kept for the next try) or no reply came (the persistent values are kept and go
// again, the others are given up), SUCCEED otherwise.
int send_buffer(const char* server, uint16_t port);

// SUCCEED when the reply's "response" is exactly "success". The text is compacted in place.
int check_response(char* response);

// The "agent data" document of the buffer's values with `now` as its clock.
void build_agent_data(const value_buffer_t* buffer, const precise_time_t& now, std::string* text);
