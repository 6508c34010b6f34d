#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/utf16.h"
#include "vlkperf/pdh_api.h"
#include "vlkperf/perf_access.h"

// Smoke tests of the real PDH calls: Wine accepts only a couple of counters and fakes their
// values, so these check that the calls are made and answered. The counters, names and paths
// used here are ones both Windows and Wine 8 give.

namespace {

TEST(PdhWin32, QueryCounterAndSampleRoundTrip)
{
    pdh_query_t query = nullptr;
    ASSERT_EQ(0u, open_counter_query("init_perf_collector", &query));
    ASSERT_NE(nullptr, query);

    int status = -1;
    pdh_counter_t refused = nullptr;
    EXPECT_NE(0u, add_query_counter("add_perf_counter", &status, query, "\\NoSuchObject\\NoSuchCounter", &refused));
    EXPECT_EQ(COUNTER_UNSUPPORTED, status);
    EXPECT_EQ(nullptr, refused);

    pdh_counter_t counter = nullptr;
    ASSERT_EQ(0u, add_query_counter("add_perf_counter", &status, query, "\\System\\System Up Time", &counter));
    EXPECT_EQ(COUNTER_ADDED, status);
    EXPECT_EQ(0u, collect_query("collect_perfstat", "\\System\\System Up Time", query));
    pdh_raw_counter_t raw;
    ASSERT_EQ(0u, read_raw_counter("collect_perfstat", "\\System\\System Up Time", counter, &raw));
    pdh_fmt_countervalue_t value;
    // Only that the call returns; the value of an emulated PDH means nothing.
    (void)pdh_calculate_counter_from_raw_value(counter, PDH_FMT_DOUBLE, &raw, nullptr, &value);
    EXPECT_EQ(0u, pdh_remove_counter(counter));
    EXPECT_EQ(0u, pdh_close_query(query));
}

TEST(PdhWin32, EnglishCallAnswersForTheProcessorTime)
{
    // The English call itself, found at run time, not the fallback around it.
    const pdh_api_t* api = platform_pdh_api();
    const char16_t* path = u"\\Processor(_Total)\\% Processor Time";
    pdh_query_t query = nullptr;
    ASSERT_EQ(0u, api->open_query(&query));
    pdh_counter_t counter = nullptr;
    pdh_status_t status = api->add_english_counter(query, path, &counter);
    ASSERT_EQ(0u, status) << api->error_text(status);
    ASSERT_NE(nullptr, counter);
    EXPECT_EQ(0u, api->collect_query_data(query));
    pdh_raw_counter_t raw;
    EXPECT_EQ(0u, api->get_raw_counter_value(counter, &raw));
    EXPECT_EQ(0u, api->remove_counter(counter));
    EXPECT_EQ(0u, api->close_query(query));

    EXPECT_EQ(0u, api->validate_english_path(path));
    EXPECT_NE(0u, api->validate_english_path(u"\\NoSuchObject\\NoSuchCounter"));
}

TEST(PdhWin32, OneShotReadingReturns)
{
    double value = -1;
    pdh_status_t status = read_counter_value_once("PERF_COUNTER", "\\System\\System Up Time", &value);
    ASSERT_EQ(0u, status) << pdh_error_text(status);
    EXPECT_GE(value, 0.0);
}

TEST(PdhWin32, NamesByIndexAndTranslation)
{
    const char16_t* name = get_counter_name(6);
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(std::u16string(UNKNOWN_COUNTER_NAME), get_counter_name(0x7FFFFFF1));
    ASSERT_NE(std::u16string(UNKNOWN_COUNTER_NAME), name) << "no name for index 6";

    char path[PDH_MAX_COUNTER_PATH] = "\\Processor(_Total)\\6";
    ASSERT_EQ(SUCCEED, check_counter_path(path));
    // Some PDH versions write the instance index 0 out as "#0"; both forms name the same counter.
    std::string converted(path);
    EXPECT_TRUE(converted == "\\Processor(_Total)\\" + utf16_to_utf8(name) ||
                converted == "\\Processor(_Total#0)\\" + utf16_to_utf8(name))
        << converted;
}

TEST(PdhWin32, ErrorTextCarriesTheCode)
{
    EXPECT_EQ(0, std::strncmp("[0xC0000BB8] ", pdh_error_text(PDH_CSTATUS_NO_OBJECT), 13));
}

}  // namespace
