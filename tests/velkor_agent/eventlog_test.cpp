/*
 * Exercises the classic event log reader against an in-memory log, from walking by record number
 * and decoding raw record bytes to building the message text and sending matches for an active
 * check. Most tests add records to the log "App", then call the reader repeatedly with one
 * lastlogsize variable, which carries the position from call to call. The in-memory log is shared
 * global state, so the fixture clears it before and after each test. The decoder is also tested
 * directly on altered bytes, without the fixture.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "active_test_support.h"
#include "support/memory_eventlog.h"
#include "velkor_agent/active_thread.h"
#include "velkor_agent/eventlog.h"
#include "velkor_agent/eventlog_channel_source.h"
#include "velkor_agent/eventlog_source.h"
#include "vlkcommon/utf16.h"

namespace {

// Ends with a separator, so appending a source name gives the key under which that source's
// message files are registered.
constexpr const char16_t* FILES_KEY = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\App\\";

// Every test reads through the in-memory source, installed fresh and restored afterwards.
class Eventlog : public ActiveTest {
protected:
    // No event API: these tests are the classic reader's.
    service_guard_t<event_channel_source_t> channels{event_channel_source_t{}};
    service_guard_t<eventlog_source_t> source{memory_eventlog_source()};

    void SetUp() override
    {
        ActiveTest::SetUp();
        memory_eventlog() = memory_eventlog_t{};
        // Registers "App" while it is still empty; reading a log that was never registered fails.
        memory_eventlog().log(u"App");
    }

    void TearDown() override
    {
        memory_eventlog() = memory_eventlog_t{};
        // The check test installs a reader here, which would otherwise stay active for later
        // tests.
        active_log_readers() = log_readers_t{};
        ActiveTest::TearDown();
    }

    // Appends one record to "App". The time is derived from the event id, so a test can work out
    // the expected timestamp: id 7 gives 1700000007. The default type 4 is Information.
    static uint32_t add(uint32_t event_id, std::vector<std::u16string> strings = {}, uint16_t type = 4,
                        const std::u16string& source = u"Src")
    {
        eventlog_record_spec_t spec;
        spec.event_id = event_id;
        spec.event_type = type;
        spec.time_generated = 1700000000 + event_id;
        spec.source = source;
        spec.strings = std::move(strings);
        return memory_eventlog().add(u"App", make_eventlog_record(spec));
    }

    struct next_t {
        // Starts as FAIL so that success has to come from the reader's own return value.
        int ret = FAIL;
        std::optional<std::string> message;
        std::optional<std::string> source;
        unsigned short severity = 0;
        unsigned long eventid = 0;
        int timestamp = 0;
    };

    // Makes one reader call, which hands on at most one record. An absent message with SUCCEED
    // means there was nothing to hand on; lastlogsize is updated in place for the next call.
    static next_t next(uint64_t* lastlogsize, unsigned char start_at_end = 0, const char* name = "App")
    {
        next_t r;
        r.ret = process_eventlog(name, lastlogsize, &r.timestamp, &r.source, &r.severity, &r.message, &r.eventid,
                                 start_at_end);
        return r;
    }
};

TEST_F(Eventlog, WalkFromTheStoredRecordNumber)
{
    const struct {
        const char* what;
        uint32_t oldest;
        int records;
        std::vector<uint32_t> unreadable;
        uint64_t lastlogsize;
        unsigned char start_at_end;
        std::optional<uint32_t> handed_on;  // event id of the record handed on (ids equal numbers)
        // The position moves when a record is handed on, when skip mode jumps to the newest, or
        // when a cleared log resets it. With records 2 and 3 both unreadable it stays at 1.
        uint64_t lastlogsize_after;
    } cases[] = {
        {"skip mode on a new check", 1, 3, {}, 0, 1, std::nullopt, 3},
        {"newest record already handed on", 1, 3, {}, 3, 0, std::nullopt, 3},
        {"next after the stored one", 1, 3, {}, 1, 0, 2u, 2},
        {"a new check reads from the oldest", 5, 3, {}, 0, 0, 5u, 5},
        {"cleared log restarts at its oldest", 1, 3, {}, 500, 0, 1u, 1},
        {"overwritten records: the oldest left", 10, 3, {}, 4, 0, 10u, 10},
        {"an unreadable record is skipped", 1, 3, {2}, 1, 0, 3u, 3},
        {"only unreadable records left", 1, 3, {2, 3}, 1, 0, std::nullopt, 1},
        {"empty log in skip mode", 0, 0, {}, 0, 1, std::nullopt, 0},
        // Nothing to read yet after a clear: the oldest record is still to come.
        {"cleared to an empty log", 1, 0, {}, 500, 0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        memory_eventlog() = memory_eventlog_t{};
        // The reset also dropped the log registered by SetUp, so it is created again here. The
        // oldest number is set before adding, because the event ids below count up from it and are
        // compared as record numbers: oldest 5 with 3 records gives 5, 6 and 7.
        memory_eventlog().log(u"App").oldest = c.oldest;
        for (int i = 0; i < c.records; i++)
            add(c.oldest + static_cast<uint32_t>(i));
        memory_eventlog().log(u"App").unreadable = c.unreadable;
        uint64_t lastlogsize = c.lastlogsize;
        const next_t r = next(&lastlogsize, c.start_at_end);
        EXPECT_EQ(r.ret, SUCCEED) << c.what;
        EXPECT_EQ(lastlogsize, c.lastlogsize_after) << c.what;
        if (c.handed_on) {
            ASSERT_TRUE(r.message.has_value()) << c.what;
            EXPECT_EQ(r.eventid, *c.handed_on) << c.what;
        } else {
            EXPECT_FALSE(r.message.has_value()) << c.what;
        }
    }
}

TEST_F(Eventlog, SkipThenNewRecordsOnePerCallAndAClearedLogResumes)
{
    add(1);
    add(2);
    uint64_t lastlogsize = 0;
    // Skip mode hands on nothing but moves the position to record 2, so the records added next are
    // the first to be read.
    EXPECT_FALSE(next(&lastlogsize, 1).message.has_value());
    EXPECT_EQ(lastlogsize, 2u);
    add(3);
    add(4);
    EXPECT_EQ(next(&lastlogsize).eventid, 3u);
    EXPECT_EQ(next(&lastlogsize).eventid, 4u);
    EXPECT_FALSE(next(&lastlogsize).message.has_value());
    EXPECT_EQ(lastlogsize, 4u);

    // Cleared while empty, then its first record arrives: it is not lost.
    memory_eventlog().log(u"App").records.clear();
    // Numbering starts over, so the record added below gets number 1 although its event id is 7.
    memory_eventlog().log(u"App").oldest = 1;
    lastlogsize = 500;
    // This call has to bring the position down from 500 to 0; otherwise record 1 would count as
    // already read.
    EXPECT_FALSE(next(&lastlogsize).message.has_value());
    add(7);
    EXPECT_EQ(next(&lastlogsize).eventid, 7u);
    EXPECT_EQ(lastlogsize, 1u);
}

TEST_F(Eventlog, RecordFieldsAndQualifierBits)
{
    memory_eventlog().message_files.push_back({std::u16string(FILES_KEY) + u"Src", u"app.dll"});
    // The lookup uses the full 32-bit id, while the reported event id is its low 16 bits:
    // 0x40000010 & 0xFFFF = 16. The blank tail of the template is trimmed from the message.
    memory_eventlog().templates.push_back({u"app.dll", 0x40000010, u"disk %1 is full\r\n  \r\n"});
    memory_eventlog().templates.push_back({u"app.dll", 16, u"wrong: looked up without qualifiers"});
    add(0x40000010, {u"C:"}, 2);
    uint64_t lastlogsize = 0;
    const next_t r = next(&lastlogsize);
    ASSERT_EQ(r.ret, SUCCEED);
    EXPECT_EQ(r.eventid, 16u);
    EXPECT_EQ(r.severity, 2);
    EXPECT_EQ(r.source, std::optional<std::string>("Src"));
    // The sum is 2773741840, beyond a signed 32-bit int, so the expected timestamp wraps to
    // -1521225456.
    EXPECT_EQ(r.timestamp, static_cast<int>(1700000000u + 0x40000010u));
    EXPECT_EQ(r.message, std::optional<std::string>("disk C: is full"));
    EXPECT_EQ(lastlogsize, 1u);
}

TEST_F(Eventlog, FallbackTextWithItsInsertionStrings)
{
    const std::string head =
        "The description for Event ID (7) in Source (Src) cannot be found. The local computer may not have the "
        "necessary registry information or message DLL files to display messages from a remote computer.";
    add(7, {u"A", u"B"});
    // Without insertion strings the fallback ends after its fixed text, with no "following
    // information" sentence.
    add(7);
    // Registered, but none of its files loads or knows the event.
    memory_eventlog().message_files.push_back({std::u16string(FILES_KEY) + u"Other", u"gone.dll;;other.dll"});
    // Knows event 99 but not 7, so the search runs through the whole file list, including its
    // empty entry, and ends in the fallback.
    memory_eventlog().templates.push_back({u"other.dll", 99, u"never"});
    add(7, {u"Ä"}, 4, u"Other");
    uint64_t lastlogsize = 0;
    EXPECT_EQ(next(&lastlogsize).message, head + " The following information is part of the event: A; B");
    EXPECT_EQ(next(&lastlogsize).message, head);
    std::string other = head;
    other.replace(other.find("(Src)"), 5, "(Other)");
    EXPECT_EQ(next(&lastlogsize).message, other + " The following information is part of the event: Ä");
}

TEST_F(Eventlog, AtMostOneHundredInsertionStrings)
{
    std::vector<std::u16string> strings;
    for (int i = 1; i <= 120; i++)
    {
        // Room for the longest text, "s120", and its terminator.
        char text[8];
        std::snprintf(text, sizeof(text), "s%d", i);
        strings.push_back(utf8_to_utf16(text));
    }
    add(7, strings);
    uint64_t lastlogsize = 0;
    const std::string message = *next(&lastlogsize).message;
    EXPECT_NE(message.find(": s1; s2; "), std::string::npos);
    // Nine characters is the length of "s99; s100", so this also proves that nothing follows the
    // hundredth string.
    EXPECT_EQ(message.substr(message.size() - 9), "s99; s100");
    EXPECT_EQ(message.find("s101"), std::string::npos);
}

TEST_F(Eventlog, TemplateAskingForMoreInsertsThanTheRecordHas)
{
    // The formatter reads args[n - 1] for every %n: the array must hold every insert a
    // template can name, the missing ones empty.
    memory_eventlog().message_files.push_back({std::u16string(FILES_KEY) + u"Src", u"first.dll;app.dll"});
    // The first file listed has no template for event 5, so the search must go on to the second.
    // The record has one string: %1 becomes "only", %3 and %99 become empty, and %% becomes a
    // single percent sign.
    memory_eventlog().templates.push_back({u"app.dll", 5, u"%1 then [%3] and [%99]%%"});
    add(5, {u"only"});
    uint64_t lastlogsize = 0;
    EXPECT_EQ(next(&lastlogsize).message, std::optional<std::string>("only then [] and []%"));
}

TEST_F(Eventlog, UnregisteredOrEmptyLogNameFails)
{
    uint64_t lastlogsize = 7;
    EXPECT_EQ(next(&lastlogsize, 0, "NoSuchLog").ret, FAIL);
    // A failed open leaves the stored position alone, so reading can resume from it later.
    EXPECT_EQ(lastlogsize, 7u);
    EXPECT_NE(log().find("cannot open eventlog 'NoSuchLog': "), std::string::npos);
    EXPECT_EQ(next(&lastlogsize, 0, "").ret, FAIL);
    EXPECT_NE(log().find("cannot open eventlog with empty name"), std::string::npos);
    // Longer than its registry key can be.
    EXPECT_EQ(next(&lastlogsize, 0, std::string(300, 'x').c_str()).ret, FAIL);
}

TEST_F(Eventlog, RecordLargerThanTheFirstBufferIsReadWhole)
{
    // 2000 UTF-16 units take 4000 bytes in the record before its other fields are counted.
    add(9, {std::u16string(2000, u'x')});
    uint64_t lastlogsize = 0;
    const next_t r = next(&lastlogsize);
    ASSERT_TRUE(r.message.has_value());
    EXPECT_NE(r.message->find(std::string(2000, 'x')), std::string::npos);
}

// Overwrites four bytes in little-endian order, so 0x00400004 becomes 04 00 40 00. The string must
// already hold at + 4 bytes, since indexing does not extend it.
void put32(std::string* raw, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        (*raw)[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

TEST(EventlogRecord, HostileOffsetsAndLengthsAreRefused)
{
    eventlog_record_spec_t spec;
    spec.source = u"Src";
    spec.strings = {u"a", u"b"};
    spec.user_sid = "SIDSIDSI";
    spec.data = "data";
    const std::string good = make_eventlog_record(spec);
    const size_t size = good.size();
    // Offsets are those of the Windows EVENTLOGRECORD layout. The field at 24 packs two 16-bit
    // values: 0x00400004 is type 4 in the low half and 64 strings in the high half.
    const struct {
        const char* what;
        size_t at;       // where a 32-bit field is overwritten (or npos)
        uint32_t value;
        size_t cut;      // bytes kept
        bool ok;
    } cases[] = {
        {"the record as written", std::string::npos, 0, size, true},
        {"shorter than its fixed part", std::string::npos, 0, 40, false},
        {"length beyond what was read", std::string::npos, 0, size - 4, false},
        {"length below the fixed part", 0, 20, size, false},
        {"string offset past the end", 36, 0xFFFFFFF0u, size, false},
        {"string offset inside the fixed part", 36, 8, size, false},
        {"sid beyond the end", 44, static_cast<uint32_t>(size - 2), size, false},
        {"sid length wraps", 40, 0xFFFFFFFFu, size, false},
        {"data beyond the end", 48, 0x7FFFFFFFu, size, false},
        {"more strings than there are", 24, 0x00400004u, size, false},  // NumStrings 64
    };
    for (const auto& c : cases) {
        std::string raw = good;
        if (c.at != std::string::npos)
            put32(&raw, c.at, c.value);
        // Cutting comes after patching, so that the patched offset lies inside the full record.
        // The length stored in the record stays as it was, which is how the cut cases make it
        // disagree with the bytes given.
        raw.resize(c.cut);
        eventlog_record_t record;
        EXPECT_EQ(decode_eventlog_record(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), &record),
                  c.ok)
            << c.what;
    }

    // A source name without its terminator.
    std::string raw(64, 'A');
    // Makes the stored length agree with the 64 bytes passed, so a length mismatch is not what
    // gets this record refused.
    put32(&raw, 0, 64);
    eventlog_record_t record;
    EXPECT_FALSE(decode_eventlog_record(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), &record));
}

TEST_F(Eventlog, DamagedRecordIsSkippedByTheWalk)
{
    add(1);
    add(2);
    std::string& raw = memory_eventlog().log(u"App").records[0];
    put32(&raw, 36, 0xFFFFFFF0u);
    // Keeps type 4 in the low half and raises the string count from 0 to 1, so the record claims a
    // string at the bad offset set above.
    put32(&raw, 24, 0x00010004u);
    uint64_t lastlogsize = 0;
    const next_t r = next(&lastlogsize);
    EXPECT_EQ(r.eventid, 2u);
    // The position passes the damaged record 1, so it is not tried again.
    EXPECT_EQ(lastlogsize, 2u);
}

TEST_F(Eventlog, CheckSendsMatchingRecordsWithSeverityCodes)
{
    // Registers the reader that process_log_check uses for event log checks; TearDown removes it.
    install_eventlog_reader();
    ASSERT_TRUE(active_log_readers().eventlog);
    add(10, {}, 1);   // Error
    add(11, {}, 16);  // Failure Audit
    add(12, {}, 8);   // Success Audit
    add(13, {}, 1, u"Other");
    active_check_t check;
    // Filters on severity and source. Record 12 fails the severity expression and record 13 the
    // source, which leaves 10 and 11.
    check.key = check.key_orig = "eventlog[App,,error|failure,Src]";
    check.refresh = 1;
    check.status = CHECK_ACTIVE;
    EXPECT_TRUE(process_log_check(&check, CHECK_KIND_EVENTLOG));
    const value_buffer_t* buf = thread_value_buffer();
    ASSERT_EQ(buf->count, 2);
    // Severities are sent as codes rather than raw event types: type 1 (Error) becomes 4 and type
    // 16 (Failure Audit) becomes 7.
    EXPECT_EQ(buf->values[0].severity, 4);
    EXPECT_EQ(buf->values[0].eventid, 10);
    EXPECT_EQ(buf->values[0].lastlogsize, 1u);
    EXPECT_EQ(buf->values[1].severity, 7);
    EXPECT_EQ(buf->values[1].lastlogsize, 2u);
    // The check's own position also covers the records that did not match, so they are not
    // examined again; each sent value keeps its own record number.
    EXPECT_EQ(check.position.lastlogsize, 4u);

    // A log that is not registered disables the check.
    check.key = check.key_orig = "eventlog[Missing]";
    EXPECT_TRUE(process_log_check(&check, CHECK_KIND_EVENTLOG));
    EXPECT_EQ(check.status, CHECK_NOT_SUPPORTED);
    // The failure is itself queued as a value, so it is looked up as the last one in the buffer,
    // behind the two records sent before.
    EXPECT_EQ(buf->values[static_cast<size_t>(buf->count - 1)].value, "VLK_NOTSUPPORTED");
}

}  // namespace
