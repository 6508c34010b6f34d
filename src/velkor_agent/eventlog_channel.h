#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velkor_agent/eventlog_channel_source.h"

// Event channels for the eventlog checks: a log that is not registered as a classic event log
// is read through the event API (eventlog_channel_source.h), with the same position, the same
// results and the same handling of a cleared or overwritten log as a classic one.

// Keywords of the security auditing events.
constexpr uint64_t CHANNEL_KEYWORD_AUDIT_FAILURE = 0x0010000000000000ull;
constexpr uint64_t CHANNEL_KEYWORD_AUDIT_SUCCESS = 0x0020000000000000ull;

// The classic event type that an event's level and keywords stand for: an audit keyword
// gives its audit type, levels 1 (Critical) and 2 (Error) the error type, 3 the warning type,
// any other level (0 LogAlways, 4 Information, 5 Verbose, a provider's own) the information
// type.
uint16_t channel_event_type(uint8_t level, uint64_t keywords);

// Where a walk over a log of `num_records` records from `oldest` on starts, after
// *lastlogsize: skip mode moves *lastlogsize to the newest record; a position past the end
// (the log was cleared and numbers again from its oldest) moves it to the oldest record and
// sets *cleared; a position below the oldest (overwritten records) reads from the oldest.
uint64_t eventlog_walk_start(uint64_t oldest, uint64_t num_records, bool start_at_end, uint64_t* lastlogsize,
                             bool* cleared);

// The next event of the channel after *lastlogsize, as process_eventlog gives a record (no
// record: message nullopt). FAIL when the channel cannot be opened or queried. Within one
// pass of a check the query stays open for the next call (end_channel_pass closes it).
int process_event_channel(const char* name, const std::u16string& channel, uint64_t* lastlogsize, int* timestamp,
                          std::optional<std::string>* source, unsigned short* severity,
                          std::optional<std::string>* message, unsigned long* eventid, unsigned char start_at_end);

// Closes the query and the providers' metadata that the calling thread's pass kept open.
void end_channel_pass();
