/*
 * Tests the time source first with made-up readings and then with the live clock. The made-up
 * readings go through a precise_time_state_t that remembers earlier ones, so each test starts with
 * its own state and the order of calls within a test decides the results.
 */
#include "vlkcommon/precise_time.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

bool same(precise_time_t a, precise_time_t b)
{
    return a.sec == b.sec && a.ns == b.ns;
}

TEST(PreciseTime, RepeatedRawReadingsCountUpAndADifferentOneResets)
{
    precise_time_state_t state;
    const precise_time_t raw{1000, 500};
    const struct {
        precise_time_t raw;
        precise_time_t expected;
    } steps[] = {
        {raw, {1000, 500}},
        {raw, {1000, 501}},
        {raw, {1000, 502}},
        {raw, {1000, 503}},
        {{1000, 600}, {1000, 600}},
        {{1000, 600}, {1000, 601}},
        {raw, {1000, 500}},  // differs from the last reading, so it is returned as it is
    };
    // All steps share one state, so each expected value depends on the rows before it.
    for (const auto& step : steps) {
        const precise_time_t got = precise_time_next(&state, step.raw);
        EXPECT_TRUE(same(got, step.expected)) << got.sec << "." << got.ns;
    }
}

TEST(PreciseTime, RepeatCarriesIntoSeconds)
{
    precise_time_state_t state;
    const precise_time_t raw{41, 999999999};
    // The first reading would come back unchanged; only the repeats after it are counted up, from
    // 999999999 to {42, 0} and then {42, 1}.
    precise_time_next(&state, raw);
    const precise_time_t first = precise_time_next(&state, raw);
    const precise_time_t second = precise_time_next(&state, raw);
    EXPECT_TRUE(same(first, {42, 0})) << first.sec << "." << first.ns;
    EXPECT_TRUE(same(second, {42, 1})) << second.sec << "." << second.ns;
}

TEST(PreciseTime, CounterFollowsTheCalendarFromTheFirstReading)
{
    precise_time_state_t state;
    constexpr uint64_t freq = 10000000;  // 100 ns ticks
    // The remainder of 2500000 ticks at 100 ns each is the 250000000 ns expected below.
    const precise_time_t first = precise_time_from_counter(&state, 5 * freq + 2500000, freq, 1700000000);
    EXPECT_TRUE(same(first, {1700000000, 250000000})) << first.sec << "." << first.ns;
    // The calendar clock is no longer consulted: only the counter advances the time.
    const precise_time_t later = precise_time_from_counter(&state, 7 * freq + 1, freq, 42);
    // The counter went from 5 to 7 whole seconds, which adds 2, and its single extra tick is 100
    // ns.
    EXPECT_TRUE(same(later, {1700000002, 100})) << later.sec << "." << later.ns;
}

TEST(PreciseTime, FastCounterDoesNotOverflowTheNanoseconds)
{
    precise_time_state_t state;
    constexpr uint64_t freq = 40000000000ULL;
    // The remainder of 39999999999 ticks times 1000000000 is about 4e19, more than 64 bits hold,
    // so a plain multiplication before the division would wrap.
    const precise_time_t t = precise_time_from_counter(&state, freq + freq - 1, freq, 100);
    EXPECT_EQ(t.sec, 100);
    EXPECT_EQ(t.ns, 999999999);
}

TEST(PreciseTime, LiveClockNeverRepeatsAndFollowsTheCalendar)
{
    precise_time_t prev{};
    get_precise_time(&prev);
    for (int i = 0; i < 10000; i++) {
        precise_time_t now{};
        get_precise_time(&now);
        ASSERT_FALSE(same(now, prev)) << i;
        ASSERT_GE(now.ns, 0);
        ASSERT_LT(now.ns, 1000000000);
        prev = now;
    }
    const double t = time_as_double();
    EXPECT_NEAR(t, static_cast<double>(std::time(nullptr)), 2.0);
    // The NTP epoch is 1900, 2208988800 seconds before 1970; the tolerance covers the time between
    // the two calls.
    EXPECT_NEAR(time_ntp_epoch() - t, 2208988800.0, 1.0);
}

}  // namespace
