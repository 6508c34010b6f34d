/*
 * Checks the local time text with its UTC offset, then the system.localtime handler, which gives a
 * number of seconds for "utc" or no parameter and a text for "local". The handler reads the real
 * clock, so its results are checked by range and length rather than by exact value.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "vlkcommon/result_codes.h"
#include "vlkhandlers/system/system_items.h"

namespace {

TEST(FormatLocalTime, DateTimeAndOffset)
{
    // Offsets are in seconds: -12600 is 3 h 30 min behind UTC. The sign has to survive a zero
    // hour, as in -00:30, and -50399 (13 h 59 min 59 s) is cut towards zero, not rounded to
    // -14:00.
    const std::pair<long, const char*> offsets[] = {
        {7200, "+02:00"}, {-12600, "-03:30"}, {19800, "+05:30"}, {0, "+00:00"},
        {-1800, "-00:30"}, {45 * 60 + 12 * 3600, "+12:45"}, {-50399, "-13:59"},  // seconds are dropped
    };
    for (const auto& [offset, text] : offsets) {
        local_time_t t{2013, 3, 1, 0, 0, 0, 7, offset};
        EXPECT_EQ(format_local_time(t), std::string("2013-03-01,00:00:00.007,") + text) << offset;
    }
    local_time_t t{2024, 12, 31, 23, 59, 59, 999, 3600};
    EXPECT_EQ(format_local_time(t), "2024-12-31,23:59:59.999,+01:00");
}

TEST(SystemLocaltime, TypesAndParameters)
{
    struct {
        const char* params;
        int ret;
        unsigned type;
    } cases[] = {
        {"", HANDLER_OK, RESULT_HAS_UI64},
        {"utc", HANDLER_OK, RESULT_HAS_UI64},
        {"utc,,", HANDLER_OK, RESULT_HAS_UI64},     // three parameters, only the first used
        {"local", HANDLER_OK, RESULT_HAS_STR},
        {"UTC", HANDLER_FAIL, 0},                    // case-sensitive
        {"gmt", HANDLER_FAIL, 0},
        {"utc,,,", HANDLER_FAIL, 0},                 // four parameters
        {"utcutcutcutcutcutc", HANDLER_FAIL, 0},     // does not fit 16 bytes
    };
    for (const auto& c : cases) {
        item_result_t result;
        result_init(&result);
        EXPECT_EQ(system_localtime_handler("system.localtime", c.params, 0, &result), c.ret) << c.params;
        EXPECT_EQ(result.type, c.type) << c.params;
        if (c.type == RESULT_HAS_UI64) {
            // Taken after the handler ran, so the result cannot be later; five seconds are allowed
            // for a slow run.
            const auto now = static_cast<uint64_t>(std::time(nullptr));
            EXPECT_LE(result.ui64, now);
            EXPECT_GE(result.ui64 + 5, now);
        }
        if (c.type == RESULT_HAS_STR) {
            // Date 10, time with milliseconds 12, offset 6 and two commas make 30 characters.
            EXPECT_EQ(result.str.size(), 30u) << result.str;
        }
        result_free(&result);
    }
}

} // namespace
