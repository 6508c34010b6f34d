#include "velkor_agent/eventlog_channel.h"

#include <vector>

#include "velkor_agent/eventlog.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/thread_slot.h"
#include "vlkcommon/utf16.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"
#include "vlkcommon/service_slot.h"

namespace {

service_slot_t<event_channel_source_t> channel_slot{platform_event_channel_source};

// ERROR_CALL_NOT_IMPLEMENTED, for an event API that fails without saying why (Wine's does).
constexpr unsigned long NOT_IMPLEMENTED_ERROR = 120;
// A pass that meets more providers than this starts its list of metadata again.
constexpr size_t MAX_PASS_PUBLISHERS = 64;

// What one pass of a check keeps open between its calls: the query, positioned after the
// event it gave last, and the metadata of the providers met (null when one has none), so that
// neither is opened again for every event.
struct channel_pass_t {
    std::u16string channel;
    unique_channel_handle_t query;
    uint64_t last = 0;  // record number of the last event the query gave
    std::vector<std::pair<std::u16string, unique_channel_handle_t>> publishers;
};

// It hangs off a thread slot rather than a thread_local with a destructor: with the Windows
// toolchain's emulated TLS that destructor can run on storage already released, and the
// worker's thread then never finishes its exit (the agent's stop waits for it).
channel_pass_t& channel_pass()
{
    static thread_slot_t slot;
    static const int slot_made =
        thread_slot_create(&slot, [](void* value) { delete static_cast<channel_pass_t*>(value); });
    if (slot_made != SUCCEED) {
        thread_local channel_pass_t* fallback = new channel_pass_t;
        return *fallback;
    }
    auto* pass = static_cast<channel_pass_t*>(thread_slot_get(slot));
    if (pass == nullptr) {
        pass = new channel_pass_t;
        thread_slot_set(slot, pass);
    }
    return *pass;
}

void* publisher_of(channel_pass_t& pass, const std::u16string& provider)
{
    for (const auto& [name, handle] : pass.publishers) {
        if (name == provider)
            return handle.get();
    }
    if (pass.publishers.size() >= MAX_PASS_PUBLISHERS)
        pass.publishers.clear();
    pass.publishers.emplace_back(provider,
                                 unique_channel_handle_t(event_channel_source().open_publisher(provider)));
    return pass.publishers.back().second.get();
}

std::string trim_message(std::string text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The provider's message for the event, or the fallback text with the event's own values.
std::string channel_message(channel_pass_t& pass, void* event, const channel_record_t& record)
{
    const event_channel_source_t& source = event_channel_source();
    if (!record.provider.empty()) {
        if (void* publisher = publisher_of(pass, record.provider)) {
            const std::optional<std::u16string> text = source.format(publisher, event);
            if (text)
                return trim_message(utf16_to_utf8(text->c_str()));
        }
    }
    std::vector<std::u16string> strings;
    if (!source.strings(event, &strings))
        strings.clear();
    if (strings.size() > MAX_INSERT_STRINGS)
        strings.resize(MAX_INSERT_STRINGS);
    return eventlog_fallback_message(record.event_id, utf16_to_utf8(record.provider.c_str()), strings);
}

unsigned long channel_error()
{
    const unsigned long error = event_channel_source().last_error();
    return error != 0 ? error : NOT_IMPLEMENTED_ERROR;
}

}  // namespace

const event_channel_source_t& event_channel_source()
{
    return channel_slot.current();
}

const event_channel_source_t* install_service(const event_channel_source_t* source)
{
    return channel_slot.exchange(source);
}

bool event_channel_source_usable(const event_channel_source_t& source)
{
    return source.bounds != nullptr && source.query != nullptr && source.next != nullptr;
}

uint16_t channel_event_type(uint8_t level, uint64_t keywords)
{
    if (keywords & CHANNEL_KEYWORD_AUDIT_FAILURE)
        return 16;
    if (keywords & CHANNEL_KEYWORD_AUDIT_SUCCESS)
        return 8;
    switch (level) {
    case 1:
    case 2:
        return 1;
    case 3:
        return 2;
    default:
        return 4;
    }
}

uint64_t eventlog_walk_start(uint64_t oldest, uint64_t num_records, bool start_at_end, uint64_t* lastlogsize,
                             bool* cleared)
{
    const uint64_t end = oldest + num_records;
    *cleared = false;
    if (start_at_end) {
        // An empty log numbered from 0 wraps this to the largest number, which the clear
        // handling below takes back to the oldest.
        *lastlogsize = end - 1;
        vlk_log(LOGLVL_DEBUG, "skipping existing data: lastlogsize:%llu",
                static_cast<unsigned long long>(*lastlogsize));
    }
    if (*lastlogsize > end) {
        *lastlogsize = oldest;
        *cleared = true;
        return oldest;
    }
    return *lastlogsize >= oldest ? *lastlogsize + 1 : oldest;
}

int process_event_channel(const char* name, const std::u16string& channel, uint64_t* lastlogsize, int* timestamp,
                          std::optional<std::string>* source, unsigned short* severity,
                          std::optional<std::string>* message, unsigned long* eventid, unsigned char start_at_end)
{
    vlk_log(LOGLVL_DEBUG, "In %s() channel:'%s' lastlogsize:%llu", "process_event_channel", name,
            static_cast<unsigned long long>(*lastlogsize));
    const event_channel_source_t& api = event_channel_source();
    channel_pass_t& pass = channel_pass();

    // The pass's query goes on where it stopped when this call asks for the event after the
    // one it gave last; anything else starts from the channel's bounds.
    bool cleared = false;
    uint64_t oldest = 0;
    if (!pass.query || pass.channel != channel || start_at_end || *lastlogsize != pass.last) {
        pass.query.reset();
        uint64_t num_records = 0;
        unique_channel_handle_t query;
        if (api.bounds(channel, &num_records, &oldest)) {
            const uint64_t first = eventlog_walk_start(oldest, num_records, start_at_end, lastlogsize, &cleared);
            query.reset(api.query(channel, first));
        }
        if (!query) {
            vlk_log(LOGLVL_ERROR, "cannot open eventlog '%s': %s", name, system_error_text(channel_error()));
            vlk_log(LOGLVL_DEBUG, "End of %s():%s", "process_event_channel", result_code_name(FAIL));
            return FAIL;
        }
        pass.query = std::move(query);
        pass.channel = channel;
    }

    bool found = false;
    while (!found) {
        void* raw = nullptr;
        const int rc = api.next(pass.query.get(), &raw);
        unique_channel_handle_t event(raw);
        if (rc != CHANNEL_NEXT_OK || !event) {
            if (rc == CHANNEL_NEXT_ERROR)
                vlk_log(LOGLVL_DEBUG, "%s(): %s", "process_event_channel", system_error_text(channel_error()));
            pass.query.reset();
            break;
        }
        channel_record_t record;
        if (!api.render(event.get(), &record)) {
            // An event that does not render is passed over, as an unreadable record is.
            vlk_log(LOGLVL_DEBUG, "%s(): %s", "process_event_channel", system_error_text(channel_error()));
            continue;
        }
        *timestamp = static_cast<int>(record.time_created);
        *severity = channel_event_type(record.level, record.keywords);
        *eventid = record.event_id;
        *source = utf16_to_utf8(record.provider.c_str());
        *message = channel_message(pass, event.get(), record);
        *lastlogsize = record.record_id;
        pass.last = record.record_id;
        found = true;
    }
    // A cleared channel with nothing readable yet: its oldest record, once there, is still to
    // come.
    if (cleared && !found)
        *lastlogsize = oldest > 0 ? oldest - 1 : 0;

    vlk_log(LOGLVL_DEBUG, "End of %s():%s", "process_event_channel", result_code_name(SUCCEED));
    return SUCCEED;
}

void end_channel_pass()
{
    channel_pass_t& pass = channel_pass();
    pass.query.reset();
    pass.publishers.clear();
    pass.channel.clear();
    pass.last = 0;
}
