#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velkor_agent/eventlog_source.h"

// Event-log reading for the eventlog active checks: the walk from the stored record number,
// the decoding of one record, and its message built from the source's message files. All of
// it runs over the calls of eventlog_source.h.

constexpr size_t EVENTLOG_READ_BUFFER = 512;
constexpr size_t MAX_INSERT_STRINGS = 100;
// A message template names inserts %1 to %99: the argument array always has this many
// entries, so a record with fewer strings than its template asks for never makes the
// formatter read past it.
constexpr size_t FORMAT_ARGUMENT_SLOTS = 100;
// The fixed part of an EVENTLOGRECORD, up to its source name.
constexpr size_t EVENTLOG_RECORD_HEADER = 56;

struct eventlog_record_t {
    uint32_t record_number = 0;
    uint32_t time_generated = 0;
    uint32_t event_id = 0;  // all 32 bits, as the message lookup needs them
    uint16_t event_type = 0;
    std::u16string source;
    std::vector<std::u16string> strings;  // at most MAX_INSERT_STRINGS
};

// Decodes `size` bytes of one record. false when a length or an offset points outside the
// record, or a text is not terminated inside it.
bool decode_eventlog_record(const unsigned char* data, size_t size, eventlog_record_t* record);

// The record's message: the first of its source's message files that formats the event, or
// the fallback text with the insertion strings.
std::string build_eventlog_message(const std::u16string& log_name, const eventlog_record_t& record);

// The text of a record whose message no message file gives: the event identifier, the
// source and the insertion strings.
std::string eventlog_fallback_message(unsigned long eventid, const std::string& source,
                                      const std::vector<std::u16string>& strings);

// True when the log is registered as a classic event log (under the event log services key);
// any other name is read as an event channel where the event API is there.
bool classic_eventlog_registered(const std::u16string& name);

int vlk_open_eventlog(const char16_t* name, unique_eventlog_t* log, long* num_records, long* oldest_record);

int vlk_get_eventlog_message(const char16_t* name, void* log, long which, std::optional<std::string>* source,
                             std::optional<std::string>* message, unsigned short* severity, int* timestamp,
                             unsigned long* eventid);

// The next record after *lastlogsize (or none, message nullopt). FAIL when the log cannot be
// opened.
int process_eventlog(const char* name, uint64_t* lastlogsize, int* timestamp, std::optional<std::string>* source,
                     unsigned short* severity, std::optional<std::string>* message, unsigned long* eventid,
                     unsigned char start_at_end);

// Gives the active checks their event-log reader when this build can read event logs.
void install_eventlog_reader();
