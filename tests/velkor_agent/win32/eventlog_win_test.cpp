#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "velkor_agent/eventlog.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/win32/wide.h"
#include "vlkcommon/win32/win_handles.h"

namespace {

constexpr const wchar_t* TEST_SOURCE_KEY = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VlkTestSource";

// The real registry, module and message calls, with the agent's own message table
// (message 1 is "%1 %2\r\n") registered for a test source.
class RealEventlogSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        unique_hkey_t key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEST_SOURCE_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, key.put(),
                                  nullptr),
                  ERROR_SUCCESS);
        const std::wstring files = L"no-such-file.dll;" + to_wide(VLK_AGENT_EXE);
        ASSERT_EQ(RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                                 reinterpret_cast<const BYTE*>(files.c_str()),
                                 static_cast<DWORD>((files.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    void TearDown() override { RegDeleteKeyW(HKEY_LOCAL_MACHINE, TEST_SOURCE_KEY); }
};

TEST_F(RealEventlogSource, MessageFromTheAgentsTableWithFewerStringsThanInserts)
{
    eventlog_record_t record;
    record.event_id = 1;
    record.source = u"VlkTestSource";
    record.strings = {u"only"};
    EXPECT_EQ(build_eventlog_message(u"Application", record), "only");
    record.strings = {u"one", u"two"};
    EXPECT_EQ(build_eventlog_message(u"Application", record), "one two");

    // An event the table does not have: the fallback text.
    record.event_id = 77;
    EXPECT_EQ(build_eventlog_message(u"Application", record).rfind("The description for Event ID (77) in Source "
                                                                   "(VlkTestSource) cannot be found.",
                                                                   0),
              0u);
}

TEST(RealEventlog, RegisteredAndUnregisteredLogs)
{
    unique_eventlog_t log;
    long count = -1;
    long oldest = -1;
    EXPECT_EQ(vlk_open_eventlog(u"NoSuchLog_Vlk", &log, &count, &oldest), FAIL);
    EXPECT_FALSE(log);
    EXPECT_EQ(vlk_open_eventlog(u"Application", &log, &count, &oldest), SUCCEED);
    EXPECT_TRUE(log);
    EXPECT_GE(count, 0);
    log.reset();

    uint64_t lastlogsize = 0;
    int timestamp = 0;
    std::optional<std::string> source;
    std::optional<std::string> message;
    unsigned short severity = 0;
    unsigned long eventid = 0;
    EXPECT_EQ(process_eventlog("Application", &lastlogsize, &timestamp, &source, &severity, &message, &eventid, 1),
              SUCCEED);
    EXPECT_EQ(process_eventlog("NoSuchLog_Vlk", &lastlogsize, &timestamp, &source, &severity, &message, &eventid, 0),
              FAIL);
}

}  // namespace
