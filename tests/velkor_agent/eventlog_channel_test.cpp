/*
 * Tests the reading of Windows event channels through in-memory sources, so that it runs without a
 * Windows event log. The fixture swaps in a classic log source and a channel source; a test adds
 * events, then asks for them one at a time from a stored record number or runs a whole check with
 * process_log_check. A query stays open between the reads of one pass and must be closed by
 * end_channel_pass, which the fixture verifies by counting open handles.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "active_test_support.h"
#include "support/memory_event_channel.h"
#include "support/memory_eventlog.h"
#include "velkor_agent/active_thread.h"
#include "velkor_agent/eventlog.h"
#include "velkor_agent/eventlog_channel.h"
#include "velkor_agent/eventlog_channel_source.h"
#include "velkor_agent/eventlog_source.h"
#include "vlkcommon/utf16.h"

namespace {

// The same name in two encodings: the reader takes the narrow one and the in-memory source the
// UTF-16 one, so they must be changed together.
constexpr const char* CHANNEL = "Microsoft-Windows-Vlk/Operational";
constexpr const char16_t* CHANNEL16 = u"Microsoft-Windows-Vlk/Operational";
constexpr uint64_t TWO_TO_32 = 0x100000000ull;

// Every test reads through the in-memory sources: one classic log "App" and the channels
// each test makes. Every query, event and publisher the reader opened is closed by the end of
// the test's pass.
class EventChannel : public ActiveTest {
protected:
    // Both guards replace a shared source for the life of the fixture, so the in-memory ones are
    // still in place while TearDown closes the pass.
    service_guard_t<eventlog_source_t> classic{memory_eventlog_source()};
    service_guard_t<event_channel_source_t> channels{memory_event_channel_source()};

    void SetUp() override
    {
        ActiveTest::SetUp();
        memory_eventlog() = memory_eventlog_t{};
        memory_eventlog().log(u"App");
        memory_channels() = memory_channels_t{};
        memory_channels().channel(CHANNEL16);
    }

    void TearDown() override
    {
        // The order matters: a query may still be open after the last read, so the pass ends
        // first, then the handles are counted, and only then is the store replaced, which would
        // wipe the count.
        end_channel_pass();
        EXPECT_EQ(memory_channels().open_handles, 0);
        memory_channels() = memory_channels_t{};
        memory_eventlog() = memory_eventlog_t{};
        active_log_readers() = log_readers_t{};
        ActiveTest::TearDown();
    }

    // Event ids are the record numbers' low 16 bits, so that a test sees which one came.
    static uint64_t add(uint8_t level = 4, uint64_t keywords = 0, std::vector<std::u16string> strings = {},
                        const std::u16string& provider = u"Prov", std::optional<uint16_t> event_id = std::nullopt)
    {
        memory_channels_t::channel_t& c = memory_channels().channel(CHANNEL16);
        memory_channels_t::event_t event;
        // The number this event is about to get, cut to 16 bits: with oldest at 2^32 + 5 the first
        // event has id 5. A test must therefore set oldest before it adds events.
        event.record.event_id = event_id.value_or(static_cast<uint16_t>(c.oldest + c.events.size()));
        event.record.level = level;
        event.record.keywords = keywords;
        event.record.time_created = 1700000000;
        event.record.provider = provider;
        event.strings = std::move(strings);
        return memory_channels().add(CHANNEL16, std::move(event));
    }

    struct next_t {
        int ret = FAIL;
        std::optional<std::string> message;
        std::optional<std::string> source;
        unsigned short severity = 0;
        unsigned long eventid = 0;
        int timestamp = 0;
    };

    // Asks for one event. lastlogsize goes in as the last record handed on and comes out as the
    // new one. The query may stay open afterwards, so a caller that counts handles has to end the
    // pass itself.
    static next_t next(uint64_t* lastlogsize, unsigned char start_at_end = 0, const char* name = CHANNEL)
    {
        next_t r;
        r.ret = process_eventlog(name, lastlogsize, &r.timestamp, &r.source, &r.severity, &r.message, &r.eventid,
                                 start_at_end);
        return r;
    }

    // The record numbers one pass hands on from lastlogsize, until there is none.
    static std::vector<uint64_t> pass(uint64_t* lastlogsize)
    {
        std::vector<uint64_t> got;
        // The bound keeps a reader that never reports the end from hanging the test.
        for (int i = 0; i < 1000; i++) {
            const next_t r = next(lastlogsize);
            EXPECT_EQ(r.ret, SUCCEED);
            if (!r.message)
                break;
            got.push_back(*lastlogsize);
        }
        end_channel_pass();
        return got;
    }

    static active_check_t check_of(const std::string& key)
    {
        active_check_t check;
        check.key = check.key_orig = key;
        check.refresh = 1;
        check.status = CHECK_ACTIVE;
        return check;
    }
};

// Each row gives a channel and a stored record number and expects at most one event. A stored
// number above the newest record means the channel was cleared, so 500 with records 1 to 3
// restarts at 1. One below the oldest means records were overwritten, so 4 with records 10 to 12
// goes on at 10.
TEST_F(EventChannel, WalkFromTheStoredRecordNumber)
{
    const struct {
        const char* what;
        uint64_t oldest;
        int records;
        std::vector<uint64_t> unreadable;
        uint64_t lastlogsize;
        unsigned char start_at_end;
        std::optional<uint64_t> handed_on;
        // When every remaining event fails to render this stays at the old number, as in the row
        // that ends at 1, and a later pass tries them again.
        uint64_t lastlogsize_after;
    } cases[] = {
        {"skip mode on a new check", 1, 3, {}, 0, 1, std::nullopt, 3},
        {"newest record already handed on", 1, 3, {}, 3, 0, std::nullopt, 3},
        {"next after the stored one", 1, 3, {}, 1, 0, 2u, 2},
        {"a new check reads from the oldest", 5, 3, {}, 0, 0, 5u, 5},
        {"cleared channel restarts at its oldest", 1, 3, {}, 500, 0, 1u, 1},
        {"overwritten records: the oldest left", 10, 3, {}, 4, 0, 10u, 10},
        {"an event that does not render is skipped", 1, 3, {2}, 1, 0, 3u, 3},
        {"only events that do not render left", 1, 3, {2, 3}, 1, 0, std::nullopt, 1},
        {"empty channel in skip mode", 0, 0, {}, 0, 1, std::nullopt, 0},
        {"cleared to an empty channel", 1, 0, {}, 500, 0, std::nullopt, 0},
        {"numbers past 2^32", TWO_TO_32 + 5, 3, {}, TWO_TO_32 + 5, 0, TWO_TO_32 + 6, TWO_TO_32 + 6},
        {"skip mode past 2^32", TWO_TO_32 - 1, 3, {}, 0, 1, std::nullopt, TWO_TO_32 + 1},
        // A stored position that only fits 32 bits once cut would look cleared or overwritten.
        {"cleared below a position past 2^32", 1, 2, {}, TWO_TO_32 + 1, 0, 1u, 1},
    };
    for (const auto& c : cases) {
        memory_channels() = memory_channels_t{};
        memory_channels().channel(CHANNEL16).oldest = c.oldest;
        for (int i = 0; i < c.records; i++)
            add();
        memory_channels().channel(CHANNEL16).unreadable = c.unreadable;
        // In the last row 2^32 + 1 cut to 32 bits would be 1, and the reader would go on with
        // record 2. Compared in full it lies above the newest record, 2, so reading restarts at 1.
        uint64_t lastlogsize = c.lastlogsize;
        const next_t r = next(&lastlogsize, c.start_at_end);
        // Closed before the next row replaces the store, so that the handle count below belongs to
        // this row.
        end_channel_pass();
        EXPECT_EQ(r.ret, SUCCEED) << c.what;
        EXPECT_EQ(lastlogsize, c.lastlogsize_after) << c.what;
        if (c.handed_on) {
            ASSERT_TRUE(r.message.has_value()) << c.what;
            EXPECT_EQ(r.eventid, *c.handed_on & 0xFFFF) << c.what;
        } else {
            EXPECT_FALSE(r.message.has_value()) << c.what;
        }
        EXPECT_EQ(memory_channels().open_handles, 0) << c.what;
    }
}

TEST_F(EventChannel, RecordsOnceEachInOrderAcrossPassesAndAfterARestart)
{
    // Four records from here straddle 2^32, so a number cut to 32 bits would break the order.
    memory_channels().channel(CHANNEL16).oldest = TWO_TO_32 - 2;
    for (int i = 0; i < 4; i++)
        add();
    uint64_t lastlogsize = 0;
    EXPECT_EQ(pass(&lastlogsize),
              (std::vector<uint64_t>{TWO_TO_32 - 2, TWO_TO_32 - 1, TWO_TO_32, TWO_TO_32 + 1}));

    // New events after the end of a pass come in the next one, once each.
    add();
    add();
    EXPECT_EQ(pass(&lastlogsize), (std::vector<uint64_t>{TWO_TO_32 + 2, TWO_TO_32 + 3}));
    EXPECT_EQ(pass(&lastlogsize), std::vector<uint64_t>{});

    // A restarted agent is given the server's lastlogsize: it goes on after that record.
    lastlogsize = TWO_TO_32;
    EXPECT_EQ(pass(&lastlogsize), (std::vector<uint64_t>{TWO_TO_32 + 1, TWO_TO_32 + 2, TWO_TO_32 + 3}));

    // Cleared, numbering from 1 again: the new events are read from the oldest.
    memory_channels().channel(CHANNEL16).events.clear();
    memory_channels().channel(CHANNEL16).oldest = 1;
    EXPECT_EQ(pass(&lastlogsize), std::vector<uint64_t>{});
    // The empty pass has to bring the position down to 0; the two events added next are then read
    // from record 1.
    EXPECT_EQ(lastlogsize, 0u);
    add();
    add();
    EXPECT_EQ(pass(&lastlogsize), (std::vector<uint64_t>{1, 2}));
}

// An open query goes on from where it stopped, so it may serve a read only if the caller's
// position is that same place. Each step below asks from somewhere else or puts another log in
// between.
TEST_F(EventChannel, AQueryLeftOpenWithinAPassIsNotReusedForAnotherPosition)
{
    for (int i = 0; i < 5; i++)
        add();
    uint64_t lastlogsize = 0;
    EXPECT_EQ(next(&lastlogsize).eventid, 1u);
    EXPECT_GT(memory_channels().open_handles, 0);  // the pass's query
    // The caller did not take record 1 (say its buffer was full) and asks again.
    lastlogsize = 0;
    EXPECT_EQ(next(&lastlogsize).eventid, 1u);
    lastlogsize = 3;
    EXPECT_EQ(next(&lastlogsize).eventid, 4u);
    uint64_t other = 0;
    // The classic log is empty and gives no event. The channel's position is still 4, so the read
    // after it must give 5.
    EXPECT_EQ(next(&other, 0, "App").message, std::nullopt);  // another log between
    EXPECT_EQ(next(&lastlogsize).eventid, 5u);
}

// Audit keywords outweigh the level, and failure outweighs success when both are set. Level and
// keywords are first turned into a classic event type, which eventlog_severity then maps to the
// code and name.
TEST_F(EventChannel, LevelAndKeywordsGiveTheSeverity)
{
    const struct {
        uint8_t level;
        uint64_t keywords;
        int code;
        const char* name;
    } cases[] = {
        {1, 0, 4, "Error"},  // Critical
        {2, 0x8000000000000000ull, 4, "Error"},
        {3, 0, 2, "Warning"},
        {4, 0, 1, "Information"},
        {5, 0, 1, "Information"},  // Verbose
        {0, 0, 1, "Information"},  // LogAlways
        {16, 0, 1, "Information"},  // a provider's own level
        {0, CHANNEL_KEYWORD_AUDIT_SUCCESS, 8, "Success Audit"},
        {0, CHANNEL_KEYWORD_AUDIT_FAILURE | 0x8000000000000000ull, 7, "Failure Audit"},
        {2, CHANNEL_KEYWORD_AUDIT_FAILURE, 7, "Failure Audit"},
        {4, CHANNEL_KEYWORD_AUDIT_SUCCESS | CHANNEL_KEYWORD_AUDIT_FAILURE, 7, "Failure Audit"},
    };
    for (const auto& c : cases) {
        int code = 0;
        const char* name = nullptr;
        eventlog_severity(channel_event_type(c.level, c.keywords), &code, &name);
        // The cast prints the level as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(code, c.code) << int(c.level) << " " << c.keywords;
        EXPECT_STREQ(name, c.name) << int(c.level) << " " << c.keywords;
    }
}

TEST_F(EventChannel, CheckSendsMatchingEventsWithFiltersAndSeverityCodes)
{
    install_eventlog_reader();
    add(2);                                    // 1 Error
    add(0, CHANNEL_KEYWORD_AUDIT_FAILURE);     // 2 Failure Audit
    add(4);                                    // 3 Information
    add(1, 0, {}, u"Other");                   // 4 Critical, other provider
    add(3);                                    // 5 Warning
    // Severity is matched by name, so "error|failure" takes in both Error and Failure Audit. Event
    // 4 counts as an error too but comes from another provider, which leaves events 1 and 2.
    active_check_t check = check_of(std::string("eventlog[") + CHANNEL + ",,error|failure,Prov]");
    EXPECT_TRUE(process_log_check(&check, CHECK_KIND_EVENTLOG));
    // The pass is over: its query is closed.
    EXPECT_EQ(memory_channels().open_handles, 0);
    const value_buffer_t* buf = thread_value_buffer();
    ASSERT_EQ(buf->count, 2);
    EXPECT_EQ(buf->values[0].severity, 4);
    EXPECT_EQ(buf->values[0].eventid, 1);
    EXPECT_EQ(buf->values[0].lastlogsize, 1u);
    EXPECT_EQ(buf->values[0].source, "Prov");
    EXPECT_EQ(buf->values[0].timestamp, 1700000000);
    EXPECT_EQ(buf->values[1].severity, 7);
    EXPECT_EQ(buf->values[1].lastlogsize, 2u);
    // The three events that were filtered out are behind the position as well, so they are not
    // read again.
    EXPECT_EQ(check.position.lastlogsize, 5u);
    EXPECT_EQ(check.status, CHECK_ACTIVE);

    // maxlines 1 with refresh 1: one value per pass.
    add(2);
    add(2);
    // The new key goes into the same check, so reading continues after record 5. Record 6 uses up
    // the allowance of one value and record 7 waits for the next pass.
    check.key = check.key_orig = std::string("eventlog[") + CHANNEL + ",,,,,1]";
    EXPECT_TRUE(process_log_check(&check, CHECK_KIND_EVENTLOG));
    EXPECT_EQ(buf->count, 3);
    EXPECT_EQ(check.position.lastlogsize, 6u);
    EXPECT_EQ(memory_channels().open_handles, 0);
}

TEST_F(EventChannel, MessageFromThePublisherOrTheFallbackText)
{
    // Blank space and line ends at the end of a template do not reach the value: the message ends
    // with "2" filled in and the full stop.
    memory_channels().templates.push_back({u"Prov", 1, u"Task %1 ended with %2.\r\n \r\n"});
    memory_channels().templates.push_back({u"Prov", 9, u"Only %1, [%3] and [%99]"});
    add(4, 0, {u"backup", u"0"});         // from the template
    add(4, 0, {u"A", u"B"});              // the provider has no template for event 2
    add(4, 0, {u"Ä"}, u"NoMetadata");     // a provider without metadata
    // The explicit id 9 picks the second template, although this is record 4. Inserts without a
    // matching string, here %3 and %99, become empty text.
    add(4, 0, {u"x"}, u"Prov", 9);        // fewer strings than the template's inserts
    std::vector<std::u16string> many;
    for (int i = 1; i <= 120; i++) {
        char text[8];
        std::snprintf(text, sizeof(text), "s%d", i);
        many.push_back(utf8_to_utf16(text));
    }
    add(4, 0, many, u"NoMetadata");       // at most 100 strings
    add(4, 0, {}, u"");                   // no provider, no strings

    const std::string head = "The description for Event ID (%d) in Source (%s) cannot be found. The local computer "
                             "may not have the necessary registry information or message DLL files to display "
                             "messages from a remote computer.";
    auto fallback = [&](int id, const char* source) {
        char text[512];
        std::snprintf(text, sizeof(text), head.c_str(), id, source);
        return std::string(text);
    };
    uint64_t lastlogsize = 0;
    EXPECT_EQ(next(&lastlogsize).message, "Task backup ended with 0.");
    EXPECT_EQ(next(&lastlogsize).message,
              fallback(2, "Prov") + " The following information is part of the event: A; B");
    EXPECT_EQ(next(&lastlogsize).message,
              fallback(3, "NoMetadata") + " The following information is part of the event: Ä");
    EXPECT_EQ(next(&lastlogsize).message, "Only x, [] and []");
    const std::string message = *next(&lastlogsize).message;
    // "s99; s100" is 9 characters long, so this compares the very end of the text and shows that
    // the list stops after the hundredth of 120 strings.
    EXPECT_EQ(message.substr(message.size() - 9), "s99; s100");
    EXPECT_EQ(message.find("s101"), std::string::npos);
    // Without strings the sentence about further information is left out, and an empty provider
    // name still gives a message.
    EXPECT_EQ(next(&lastlogsize).message, fallback(6, ""));
}

TEST_F(EventChannel, AChannelThatDoesNotExistDisablesTheCheck)
{
    uint64_t lastlogsize = 7;
    EXPECT_EQ(next(&lastlogsize, 0, "Microsoft-Windows-Nope/Operational").ret, FAIL);
    // A failed open leaves the stored position alone, so no place is lost.
    EXPECT_EQ(lastlogsize, 7u);
    EXPECT_NE(log().find("cannot open eventlog 'Microsoft-Windows-Nope/Operational': "), std::string::npos);

    install_eventlog_reader();
    active_check_t check = check_of("eventlog[Microsoft-Windows-Nope/Operational]");
    EXPECT_TRUE(process_log_check(&check, CHECK_KIND_EVENTLOG));
    EXPECT_EQ(check.status, CHECK_NOT_SUPPORTED);
    const value_buffer_t* buf = thread_value_buffer();
    ASSERT_EQ(buf->count, 1);
    EXPECT_EQ(buf->values[0].value, "VLK_NOTSUPPORTED");

    // An event API that fails without saying why still gives a reason.
    event_channel_source_t silent = memory_event_channel_source();
    silent.bounds = [](const std::u16string&, uint64_t*, uint64_t*) { return false; };
    silent.last_error = [] { return 0ul; };
    service_guard_t<event_channel_source_t> silent_guard{silent};
    EXPECT_EQ(next(&lastlogsize).ret, FAIL);
    const std::string text = log();
    // Earlier failures are in the log too, so the search runs from the back to the latest one. An
    // error code of 0 must not be printed as if it were the reason.
    const std::string line = text.substr(text.rfind("cannot open eventlog '"));
    EXPECT_EQ(line.find("[0x00000000]"), std::string::npos) << line;
}

TEST_F(EventChannel, ClassicLogsKeepTheClassicReader)
{
    // "App" is registered as a classic log and is a channel too: the classic reader reads it.
    eventlog_record_spec_t spec;
    // The two events differ in id, 41 in the classic log and 42 in the channel, so the result
    // shows which reader answered.
    spec.event_id = 41;
    spec.event_type = 2;
    spec.source = u"Classic";
    memory_eventlog().add(u"App", make_eventlog_record(spec));
    memory_channels().channel(u"App");
    memory_channels_t::event_t event;
    event.record.event_id = 42;
    event.record.provider = u"Channel";
    memory_channels().add(u"App", event);
    uint64_t lastlogsize = 0;
    const next_t r = next(&lastlogsize, 0, "App");
    EXPECT_EQ(r.eventid, 41u);
    EXPECT_EQ(r.source, std::optional<std::string>("Classic"));

    // Without an event API (Linux, or Windows without wevtapi.dll) a channel name fails as an
    // unregistered classic log does.
    service_guard_t<event_channel_source_t> no_api{event_channel_source_t{}};
    lastlogsize = 0;
    EXPECT_EQ(next(&lastlogsize).ret, FAIL);
    EXPECT_NE(log().find(std::string("cannot open eventlog '") + CHANNEL + "': "), std::string::npos);
}

}  // namespace
