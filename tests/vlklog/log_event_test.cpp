#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vlkcommon/console.h"
#include "vlkcommon/result_codes.h"
#include "vlklog/log.h"
#include "vlklog/log_platform.h"

namespace {

// What the event-log target hands to the system, captured through the test hook.
struct captured_t {
    int level;
    uint16_t type;
    uint16_t category;
    uint32_t event_id;
    std::u16string thread_prefix;
    std::u16string message;
};

// Protects appends from several threads. The tests read the list without it, which works because
// the other logging thread has been joined by then.
std::mutex captured_guard;
std::vector<captured_t> captured;

void capture(const log_event_t& event)
{
    std::lock_guard<std::mutex> guard(captured_guard);
    captured.push_back({event.level, event.type, event.category, event.event_id, event.thread_prefix, event.message});
}

// Widens byte by byte, so it is right for ASCII only; a two-byte UTF-8 character would come out as
// two wrong units.
std::u16string ascii16(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// Built piecewise: "literal" + std::string&& trips a false -Wrestrict of GCC 12 at -O3.
std::string thread_prefix_text(long thread_id)
{
    std::string text = "[";
    text += std::to_string(thread_id);
    text += "]: ";
    return text;
}

std::u16string prefix_of(long thread_id)
{
    return ascii16(thread_prefix_text(thread_id));
}

void no_open(const char*) {}
void no_close() {}

class LogEventTest : public ::testing::Test {
protected:
    service_guard_t<log_eventlog_api_t> eventlog{log_eventlog_api_t{no_open, capture, no_close}};

    void SetUp() override
    {
        vlk_log_reset();
        captured.clear();
        ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_EVENTLOG, LOGLVL_DEBUG, nullptr));
    }
    void TearDown() override
    {
        vlk_log_reset();
        captured.clear();
    }
};

TEST_F(LogEventTest, EntryTypeByLevelWithMessageOneAndCategoryZero)
{
    const struct {
        int level;
        uint16_t type;
    } cases[] = {
        {LOGLVL_CRITICAL, LOG_EVENT_ERROR},      {LOGLVL_ERROR, LOG_EVENT_ERROR},
        {LOGLVL_WARNING, LOG_EVENT_WARNING},     {LOGLVL_DEBUG, LOG_EVENT_INFORMATION},
        {LOGLVL_ALWAYS, LOG_EVENT_INFORMATION},
    };
    // Goes first on purpose: if it were reported, the size check would fail before the entries are
    // compared by position.
    vlk_log(LOGLVL_NONE, "never reported");
    for (const auto& c : cases)
        vlk_log(c.level, "level %d", c.level);

    ASSERT_EQ(std::size(cases), captured.size());
    const std::u16string prefix = prefix_of(current_thread_id());
    for (size_t i = 0; i < captured.size(); ++i) {
        const captured_t& event = captured[i];
        EXPECT_EQ(cases[i].level, event.level);
        EXPECT_EQ(cases[i].type, event.type) << "level " << cases[i].level;
        EXPECT_EQ(1u, event.event_id);
        EXPECT_EQ(0u, event.category);
        EXPECT_EQ(prefix, event.thread_prefix);
        EXPECT_EQ(ascii16("level " + std::to_string(cases[i].level)), event.message);
    }
}

TEST_F(LogEventTest, ThresholdStillFilters)
{
    // SetUp has opened the log at debug level, so it is reset before it is opened with the
    // stricter threshold.
    vlk_log_reset();
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_EVENTLOG, LOGLVL_ERROR, nullptr));
    vlk_log(LOGLVL_WARNING, "filtered");
    vlk_log(LOGLVL_ERROR, "kept");
    ASSERT_EQ(1u, captured.size());
    EXPECT_EQ(u"kept", captured[0].message);
}

TEST_F(LogEventTest, MessageIsUtf16OfTheUtf8TextCutAndEscaped)
{
    // Two-, three- and four-byte sequences; the last becomes a surrogate pair.
    vlk_log(LOGLVL_WARNING, "%s %d", "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e", 5);
    const std::string big(70000, 'b');
    vlk_log(LOGLVL_WARNING, "%s", big.c_str());
    vlk_log(LOGLVL_WARNING, "key [%s]", "a\r\nb\x01");
    ASSERT_EQ(3u, captured.size());
    // The nine UTF-8 bytes become four UTF-16 units: one each for the first two characters and a
    // pair for the third.
    EXPECT_EQ(std::u16string(u"\u00e9\u20ac\xd834\xdd1e 5"), captured[0].message);
    EXPECT_EQ(std::u16string(LOG_MESSAGE_MAX, u'b') + u" ... [cut: 70000 bytes in all]", captured[1].message);
    EXPECT_EQ(u"key [a\\r\\nb\\x01]", captured[2].message);
}

TEST_F(LogEventTest, PrefixNamesTheCallingThread)
{
    // Written inside the thread and read after join, which makes the access ordered without a
    // lock.
    long other_id = 0;
    std::thread([&] {
        other_id = current_thread_id();
        vlk_log(LOGLVL_WARNING, "from another thread");
    }).join();
    vlk_log(LOGLVL_WARNING, "from this thread");
    ASSERT_EQ(2u, captured.size());
    EXPECT_EQ(prefix_of(other_id), captured[0].thread_prefix);
    EXPECT_EQ(prefix_of(current_thread_id()), captured[1].thread_prefix);
}

TEST(LogEvent, ThreadPrefixHoldsAtMost19Characters)
{
    // A 64-bit long can print longer than that; a 32-bit one always fits.
    for (const long id : {0L, 4312L, LONG_MAX, LONG_MIN}) {
        const std::string full = thread_prefix_text(id);
        const log_event_t event = make_log_event(LOGLVL_WARNING, id, "m");
        // With a 64-bit long, LONG_MAX has 19 digits and the full prefix 23 characters, so the cut
        // keeps "[" and 18 digits and loses the closing bracket. A 32-bit LONG_MIN needs 15
        // characters and stays whole.
        EXPECT_EQ(ascii16(full.substr(0, 19)), event.thread_prefix) << id;
    }
}

} // namespace
