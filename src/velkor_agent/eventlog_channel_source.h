#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vlkcommon/unique_handle.h"

// What reading an event channel (a log that only the newer event API reads, such as
// "Microsoft-Windows-TaskScheduler/Operational") needs from the platform, as one table of
// calls in the style of eventlog_source.h: the Windows build fills it from wevtapi.dll, loaded
// at run time; tests install the in-memory channel source below and restore the previous
// table afterwards. Texts are UTF-16.

// Results of next.
constexpr int CHANNEL_NEXT_OK = 0;
constexpr int CHANNEL_NEXT_END = 1;    // no more events in the query
constexpr int CHANNEL_NEXT_ERROR = 2;  // see last_error

// The system properties of one event that the eventlog checks use.
struct channel_record_t {
    uint64_t record_id = 0;   // EventRecordID
    int64_t time_created = 0;  // seconds since 1970
    uint16_t event_id = 0;
    uint16_t qualifiers = 0;
    uint8_t level = 0;
    uint64_t keywords = 0;
    std::u16string provider;
};

struct event_channel_source_t {
    // Opens the channel and reads its number of records and its oldest record number.
    bool (*bounds)(const std::u16string& channel, uint64_t* num_records, uint64_t* oldest);
    // A query over the channel, forward, of the records numbered `first` and later; null on
    // failure.
    void* (*query)(const std::u16string& channel, uint64_t first);
    // The query's next event (*event, to be closed by the caller).
    int (*next)(void* query, void** event);
    // The event's system properties; false when it does not render.
    bool (*render)(void* event, channel_record_t* record);
    // The event's own values (its insertion strings) as texts, in order.
    bool (*strings)(void* event, std::vector<std::u16string>* out);
    // The provider's metadata, the formatting context of its messages; null when it has none.
    void* (*open_publisher)(const std::u16string& provider);
    // The event's message from the provider's metadata; nullopt when there is none.
    std::optional<std::u16string> (*format)(void* publisher, void* event);
    // Closes a query, an event or a publisher's metadata.
    void (*close)(void* handle);
    // The error code of the calling thread's last failed call.
    unsigned long (*last_error)();
};

// The table in use: the platform's, or the one a test installed. Its members are null where
// the platform has no event API (Linux, or Windows without wevtapi.dll).
event_channel_source_t& active_event_channel_source();
event_channel_source_t platform_event_channel_source();
bool event_channel_source_usable(const event_channel_source_t& source);

struct event_channel_handle_traits {
    using value_type = void*;
    static constexpr value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { active_event_channel_source().close(v); }
};
using unique_channel_handle_t = unique_handle_t<event_channel_handle_traits>;

// The in-memory channel source: channels of events, numbered from the channel's oldest number
// on, and the publishers' message templates ("%1" ... take the event's strings).
struct memory_channels_t {
    struct event_t {
        channel_record_t record;  // record_id is set by add
        std::vector<std::u16string> strings;
    };
    struct channel_t {
        uint64_t oldest = 1;
        std::vector<event_t> events;       // oldest first
        std::vector<uint64_t> unreadable;  // record numbers that do not render
    };
    struct template_t {
        std::u16string provider;
        uint16_t event_id;
        std::u16string text;
    };
    std::vector<std::pair<std::u16string, channel_t>> channels;
    std::vector<template_t> templates;  // a provider named here has metadata
    unsigned long error = 0;
    long open_handles = 0;  // queries, events and publishers not closed yet

    channel_t& channel(const std::u16string& name);
    // Appends one event; returns its record number.
    uint64_t add(const std::u16string& name, event_t event);
};

// The in-memory source's data (one per process, guarded inside the table's calls) and its
// table.
memory_channels_t& memory_channels();
event_channel_source_t memory_event_channel_source();

// One line of the VLK_TEST_EVENTLOG file (eventlog_source.h) about channels, its fields split
// at tabs; false when it is not one:
//   channel NAME [OLDEST]                                  registers (or clears) a channel
//   event CHANNEL LEVEL KEYWORDS EVENTID TIME PROVIDER [STRING...]
//   publisher PROVIDER EVENTID TEXT                        "\n" in TEXT is a line feed
bool apply_channel_test_line(const std::vector<std::string>& fields);
// Forgets every channel and template, as the file is read again from its start.
void reset_memory_channels();
