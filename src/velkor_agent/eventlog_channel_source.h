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

// The table in use: the platform's, or the one installed in its place (install_service, as
// service_table.h describes). The platform's members are null where it has no event API
// (Linux, or Windows without wevtapi.dll).
const event_channel_source_t& event_channel_source();
const event_channel_source_t* install_service(const event_channel_source_t* source);
const event_channel_source_t* platform_event_channel_source();
bool event_channel_source_usable(const event_channel_source_t& source);

struct event_channel_handle_traits {
    using value_type = void*;
    static constexpr value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { event_channel_source().close(v); }
};
using unique_channel_handle_t = unique_handle_t<event_channel_handle_traits>;
