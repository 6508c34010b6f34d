#include <gtest/gtest.h>

#include <string>

#include "../active_test_support.h"
#include "velkor_agent/eventlog.h"
#include "velkor_agent/eventlog_channel.h"
#include "velkor_agent/eventlog_channel_source.h"
#include "vlkcommon/result_codes.h"

namespace {

// The real event API from wevtapi.dll: Windows and Wine both have the DLL, so the table is
// filled; a channel that does not exist fails to open with a reason on both.
class RealEventChannel : public ActiveTest {
protected:
    void TearDown() override
    {
        end_channel_pass();
        ActiveTest::TearDown();
    }
};

TEST_F(RealEventChannel, AMissingChannelFailsToOpenWithAReason)
{
    ASSERT_TRUE(event_channel_source_usable(*platform_event_channel_source()));
    uint64_t lastlogsize = 5;
    int timestamp = 0;
    std::optional<std::string> source;
    std::optional<std::string> message;
    unsigned short severity = 0;
    unsigned long eventid = 0;
    EXPECT_EQ(process_eventlog("Vlk-NoSuch-Channel/Operational", &lastlogsize, &timestamp, &source, &severity,
                               &message, &eventid, 0),
              FAIL);
    EXPECT_EQ(lastlogsize, 5u);
    const std::string text = log();
    const size_t at = text.find("cannot open eventlog 'Vlk-NoSuch-Channel/Operational': ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    // Wine's event API fails without an error code: the reason is still not "success".
    EXPECT_EQ(line.find("[0x00000000]"), std::string::npos) << line;
}

// wine-gap: Wine 8 implements no event channel (EvtOpenLog and EvtQuery return no handle and
// set no error), so this runs on Windows only and skips under Wine. It reads the System
// channel, which every Windows has and which always holds events, through the real calls:
// its bounds, a query from its oldest record, the system properties, the provider's message
// (or the fallback text), and the next event after that one.
TEST_F(RealEventChannel, WineGapReadsTheSystemChannel)
{
    const event_channel_source_t& api = *platform_event_channel_source();
    ASSERT_TRUE(event_channel_source_usable(api));
    uint64_t count = 0;
    uint64_t oldest = 0;
    if (!api.bounds(u"System", &count, &oldest)) {
        if (api.last_error() == 0)
            GTEST_SKIP() << "the event API opens no channel and gives no reason (Wine 8)";
        FAIL() << "the System channel does not open: error " << api.last_error();
    }
    ASSERT_GT(count, 1u);
    EXPECT_FALSE(api.bounds(u"Vlk-NoSuch-Channel/Operational", &count, &oldest));
    EXPECT_EQ(api.last_error(), 15007u);  // ERROR_EVT_CHANNEL_NOT_FOUND

    uint64_t lastlogsize = 0;
    int timestamp = 0;
    std::optional<std::string> source;
    std::optional<std::string> message;
    unsigned short severity = 0;
    unsigned long eventid = 0;
    ASSERT_EQ(process_event_channel("System", u"System", &lastlogsize, &timestamp, &source, &severity, &message,
                                    &eventid, 0),
              SUCCEED);
    ASSERT_TRUE(message.has_value());
    EXPECT_FALSE(message->empty());
    EXPECT_GE(lastlogsize, oldest);
    EXPECT_FALSE(source->empty());
    EXPECT_GT(timestamp, 946684800);  // after 2000
    EXPECT_TRUE(severity == 1 || severity == 2 || severity == 4 || severity == 8 || severity == 16) << severity;

    const uint64_t first = lastlogsize;
    ASSERT_EQ(process_event_channel("System", u"System", &lastlogsize, &timestamp, &source, &severity, &message,
                                    &eventid, 0),
              SUCCEED);
    ASSERT_TRUE(message.has_value());
    EXPECT_GT(lastlogsize, first);
}

}  // namespace
