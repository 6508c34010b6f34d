/*
 * Answers the event-channel calls from data held in memory: a query walks a channel's events by
 * record number, and a publisher's template turns an event into message text. The calls meet in
 * the one memory_channels() object, which the table's functions lock through channels_lock
 * whenever they touch it. The usual order is memory_query, memory_next until it reports the end,
 * memory_render or memory_strings for an event, memory_format with an opened publisher, and
 * memory_close for whatever was opened. A failed channel lookup leaves its code in the shared
 * error field for memory_last_error.
 */
#include <cstdlib>
#include <mutex>

#include "velkor_agent/eventlog.h"
#include "support/memory_event_channel.h"
#include "support/memory_eventlog.h"
#include "velkor_agent/eventlog_source.h"
#include "vlkcommon/utf16.h"

// The in-memory channel source: what tests and the test builds' VLK_TEST_EVENTLOG file read
// through the same calls as the event API.

namespace {

// The codes the event API answers with.
constexpr unsigned long CHANNEL_NOT_FOUND_CODE = 15007;  // ERROR_EVT_CHANNEL_NOT_FOUND
constexpr unsigned long INVALID_EVENT_DATA_CODE = 15005;  // ERROR_EVT_INVALID_EVENT_DATA
constexpr unsigned long NO_MORE_ITEMS_CODE = 259;         // ERROR_NO_MORE_ITEMS

// Not recursive: find_channel, new_handle and the members channel() and add() take no lock
// themselves, because callers such as apply_channel_test_line already hold it. reload_test_file
// arrives here with memory_lock held, so code under this lock must not go on to take memory_lock,
// or two threads could deadlock.
std::mutex channels_lock;

// An open query, event or publisher. An event holds a copy of what it was when read, as the
// API's event handles do.
struct memory_handle_t {
    // One struct serves the three kinds, so memory_close can delete a void* without knowing which
    // it got.
    enum kind_t { QUERY, EVENT, PUBLISHER } kind;
    std::u16string name;      // the channel (query) or the provider (publisher)
    uint64_t next = 0;        // query: the next record number it gives
    memory_channels_t::event_t event;
    bool unreadable = false;  // event: it does not render
};

char16_t fold(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Channel and provider names compare without regard to case.
bool same_name(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

// The result points into m.channels and holds only until that vector grows or is reset, so use it
// under the same lock and look the name up again later.
memory_channels_t::channel_t* find_channel(memory_channels_t& m, const std::u16string& name)
{
    for (auto& [channel_name, channel] : m.channels) {
        if (same_name(channel_name, name))
            return &channel;
    }
    return nullptr;
}

memory_handle_t* new_handle(memory_channels_t& m, memory_handle_t::kind_t kind)
{
    m.open_handles++;
    auto* h = new memory_handle_t{};
    h->kind = kind;
    return h;
}

bool memory_bounds(const std::u16string& channel, uint64_t* num_records, uint64_t* oldest)
{
    std::lock_guard<std::mutex> guard(channels_lock);
    memory_channels_t& m = memory_channels();
    const memory_channels_t::channel_t* c = find_channel(m, channel);
    if (c == nullptr) {
        m.error = CHANNEL_NOT_FOUND_CODE;
        return false;
    }
    *num_records = c->events.size();
    *oldest = c->oldest;
    return true;
}

// The handle keeps the channel's name and no pointer, as the list may be rebuilt while the query
// is open. A first number below the oldest is accepted; memory_next raises it.
void* memory_query(const std::u16string& channel, uint64_t first)
{
    std::lock_guard<std::mutex> guard(channels_lock);
    memory_channels_t& m = memory_channels();
    if (find_channel(m, channel) == nullptr) {
        m.error = CHANNEL_NOT_FOUND_CODE;
        return nullptr;
    }
    memory_handle_t* h = new_handle(m, memory_handle_t::QUERY);
    h->name = channel;
    h->next = first;
    return h;
}

int memory_next(void* query, void** event)
{
    std::lock_guard<std::mutex> guard(channels_lock);
    memory_channels_t& m = memory_channels();
    auto* q = static_cast<memory_handle_t*>(query);
    *event = nullptr;
    const memory_channels_t::channel_t* c = find_channel(m, q->name);
    if (c == nullptr) {
        m.error = CHANNEL_NOT_FOUND_CODE;
        return CHANNEL_NEXT_ERROR;
    }
    // With oldest 5 and three events the numbers are 5 to 7: a query from 0 starts at 5, index 0,
    // and one at 8 gives 8 - 5 = 3, which is the end. Raising to the oldest first also keeps the
    // unsigned subtraction from wrapping.
    const uint64_t from = q->next > c->oldest ? q->next : c->oldest;
    if (from - c->oldest >= c->events.size()) {
        // The query's position stays as it is, so an event added later is still delivered by the
        // same query.
        m.error = NO_MORE_ITEMS_CODE;
        return CHANNEL_NEXT_END;
    }
    memory_handle_t* e = new_handle(m, memory_handle_t::EVENT);
    e->event = c->events[from - c->oldest];
    // An unreadable event is still handed out and counted as passed; the failure shows up in
    // memory_render, and the reader can go on to the next number.
    for (uint64_t bad : c->unreadable)
        e->unreadable = e->unreadable || bad == from;
    q->next = from + 1;
    *event = e;
    return CHANNEL_NEXT_OK;
}

bool memory_render(void* event, channel_record_t* record)
{
    std::lock_guard<std::mutex> guard(channels_lock);
    const auto* e = static_cast<const memory_handle_t*>(event);
    if (e->unreadable) {
        memory_channels().error = INVALID_EVENT_DATA_CODE;
        return false;
    }
    *record = e->event.record;
    return true;
}

// Needs no lock, since it reads the handle's own copy and not the shared data.
bool memory_strings(void* event, std::vector<std::u16string>* out)
{
    *out = static_cast<const memory_handle_t*>(event)->event.strings;
    return true;
}

void* memory_open_publisher(const std::u16string& provider)
{
    std::lock_guard<std::mutex> guard(channels_lock);
    memory_channels_t& m = memory_channels();
    for (const auto& t : m.templates) {
        if (same_name(t.provider, provider)) {
            memory_handle_t* h = new_handle(m, memory_handle_t::PUBLISHER);
            h->name = provider;
            return h;
        }
    }
    return nullptr;
}

std::optional<std::u16string> memory_format(void* publisher, void* event)
{
    const auto* p = static_cast<const memory_handle_t*>(publisher);
    const auto* e = static_cast<const memory_handle_t*>(event);
    std::u16string text;
    {
        // The lock covers the template search only; the text is copied out, so the expansion below
        // does not depend on the shared list.
        std::lock_guard<std::mutex> guard(channels_lock);
        bool found = false;
        for (const auto& t : memory_channels().templates) {
            // The first template for the provider and event wins; later duplicates are passed
            // over.
            if (!found && same_name(t.provider, p->name) && t.event_id == e->event.record.event_id) {
                text = t.text;
                found = true;
            }
        }
        if (!found)
            return std::nullopt;
    }
    // These point into the event handle's strings, so the event must stay open during the call.
    // Slots beyond its strings get an empty text, and a placeholder without a string expands to
    // nothing.
    const char16_t* args[FORMAT_ARGUMENT_SLOTS];
    for (size_t i = 0; i < FORMAT_ARGUMENT_SLOTS; i++)
        args[i] = i < e->event.strings.size() ? e->event.strings[i].c_str() : u"";
    return memory_expand_template(text, args);
}

// Takes a handle made by new_handle, once: it is deleted here and taken off the open count.
void memory_close(void* handle)
{
    std::lock_guard<std::mutex> guard(channels_lock);
    memory_channels().open_handles--;
    delete static_cast<memory_handle_t*>(handle);
}

// One value for the whole process, which successful calls do not clear, so it means something only
// right after a failure.
unsigned long memory_last_error()
{
    std::lock_guard<std::mutex> guard(channels_lock);
    return memory_channels().error;
}

// Base 0 accepts prefixes: "0x80" is 128 and "010" is octal 8. Text that is no number gives 0.
uint64_t number(const std::string& s)
{
    return std::strtoull(s.c_str(), nullptr, 0);
}

}  // namespace

// Creates the channel when the name is new. The reference is lost once another channel is added,
// because the vector may move its elements.
memory_channels_t::channel_t& memory_channels_t::channel(const std::u16string& name)
{
    if (channel_t* found = find_channel(*this, name))
        return *found;
    channels.emplace_back(name, channel_t{});
    return channels.back().second;
}

uint64_t memory_channels_t::add(const std::u16string& name, event_t event)
{
    channel_t& c = channel(name);
    // Set before the event is appended: with oldest 5 and two events present, the new one gets 7.
    // This matches the index arithmetic in memory_next.
    event.record.record_id = c.oldest + c.events.size();
    c.events.push_back(std::move(event));
    return c.events.back().record.record_id;
}

memory_channels_t& memory_channels()
{
    static memory_channels_t data;
    return data;
}

const event_channel_source_t& memory_event_channel_source()
{
    static constexpr event_channel_source_t table{memory_bounds,         memory_query,  memory_next,
                                                  memory_render,         memory_strings, memory_open_publisher,
                                                  memory_format,         memory_close,  memory_last_error};
    return table;
}

// Expects at least one field, which split_tabs provides even for an empty line.
bool apply_channel_test_line(const std::vector<std::string>& f)
{
    auto u16 = [](const std::string& s) { return utf8_to_utf16(s.c_str()); };
    std::lock_guard<std::mutex> guard(channels_lock);
    memory_channels_t& m = memory_channels();
    if (f[0] == "channel" && f.size() >= 2) {
        memory_channels_t::channel_t& c = m.channel(u16(f[1]));
        c.events.clear();
        c.oldest = f.size() >= 3 ? number(f[2]) : 1;
        return true;
    }
    if (f[0] == "event" && f.size() >= 7) {
        memory_channels_t::event_t event;
        event.record.level = static_cast<uint8_t>(number(f[2]));
        event.record.keywords = number(f[3]);
        event.record.event_id = static_cast<uint16_t>(number(f[4]));
        event.record.time_created = static_cast<int64_t>(number(f[5]));
        event.record.provider = u16(f[6]);
        for (size_t i = 7; i < f.size(); i++)
            event.strings.push_back(u16(f[i]));
        // An event for a channel not registered yet creates it, numbered from 1.
        m.add(u16(f[1]), std::move(event));
        return true;
    }
    if (f[0] == "publisher" && f.size() >= 4) {
        std::string text;
        for (size_t i = 0; i < f[3].size(); i++) {
            // Only a backslash followed by n is replaced, and both characters are consumed; other
            // backslashes stay in the text.
            const bool escape = f[3][i] == '\\' && i + 1 < f[3].size() && f[3][i + 1] == 'n';
            text.push_back(escape ? '\n' : f[3][i]);
            i += escape ? 1 : 0;
        }
        m.templates.push_back({u16(f[1]), static_cast<uint16_t>(number(f[2])), u16(text)});
        return true;
    }
    return false;
}

void reset_memory_channels()
{
    std::lock_guard<std::mutex> guard(channels_lock);
    memory_channels_t& m = memory_channels();
    const long open = m.open_handles;
    m = memory_channels_t{};
    // Handles that are still open stay counted: they are closed later.
    m.open_handles = open;
}
