#include "vlkcommon/precise_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace {

constexpr int64_t NS_PER_SEC = 1000000000;
constexpr int64_t NS_PER_MS = 1000000;

int64_t ns_of(precise_time_t t)
{
    return static_cast<int64_t>(t.sec) * NS_PER_SEC + t.ns;
}

TEST(PreciseTime, ReadingsNeverRepeatOrGoBack)
{
    precise_time_state_t state;
    const int64_t base = 1000 * NS_PER_SEC + 500;
    const struct {
        int64_t raw;
        int64_t expected;
    } steps[] = {
        {base, base},
        {base, base + 1},  // repeats count up one nanosecond at a time
        {base, base + 2},
        {base, base + 3},
        {base + 100, base + 100},  // a later reading is handed out as it is
        {base + 100, base + 101},
        {base, base + 102},  // an earlier one (a clock set back) comes after the last one
        {base + 50 * NS_PER_SEC, base + 50 * NS_PER_SEC},
    };
    for (const auto& step : steps) {
        const precise_time_t got = precise_time_next(&state, step.raw);
        EXPECT_EQ(ns_of(got), step.expected) << got.sec << "." << got.ns;
        EXPECT_GE(got.ns, 0);
        EXPECT_LT(got.ns, NS_PER_SEC);
    }
    // A repeat at the end of a second carries into the next.
    precise_time_state_t carry;
    precise_time_next(&carry, 41 * NS_PER_SEC + 999999999);
    const precise_time_t next = precise_time_next(&carry, 41 * NS_PER_SEC + 999999999);
    EXPECT_EQ(next.sec, 42);
    EXPECT_EQ(next.ns, 0);
}

TEST(PreciseTime, FastCounterDoesNotOverflowTheNanoseconds)
{
    precise_time_state_t state;
    constexpr uint64_t freq = 40000000000ULL;
    const int64_t t = precise_time_from_clocks(&state, freq + freq - 1, freq, 100 * NS_PER_SEC + 999999999, NS_PER_MS);
    EXPECT_EQ(t, 100 * NS_PER_SEC + 999999999);
    const int64_t later = precise_time_from_clocks(&state, 2 * freq + freq / 2, freq, 0, 1000 * NS_PER_SEC);
    EXPECT_EQ(later, 101 * NS_PER_SEC + 500000000);
}

// Clocks a test sets: a 10 MHz counter (as Windows' performance counter often runs) and a
// calendar clock in nanoseconds.
struct test_clock_state_t {
    uint64_t ticks = 0;
    int64_t calendar_ns = 0;
    int64_t step_ns = 0;
    bool has_counter = true;
};
test_clock_state_t test_clock;
constexpr uint64_t TEST_FREQUENCY = 10000000;

precise_clock_t test_clocks()
{
    return precise_clock_t{
        [](uint64_t* counter, uint64_t* frequency) {
            *counter = test_clock.ticks;
            *frequency = TEST_FREQUENCY;
            return test_clock.has_counter;
        },
        [] { return test_clock.calendar_ns; },
        [] { return test_clock.step_ns; },
    };
}

class TestClock : public ::testing::Test {
protected:
    void SetUp() override { test_clock = test_clock_state_t{}; }

    // Both clocks move on by `ns`, the calendar clock faster by `ppm` millionths.
    static void advance(int64_t ns, int64_t ppm = 0)
    {
        test_clock.ticks += static_cast<uint64_t>(ns / 100);
        test_clock.calendar_ns += ns + ns / 1000000 * ppm;
    }

    static int64_t reading()
    {
        precise_time_t t{};
        get_precise_time(&t);
        return ns_of(t);
    }

    service_guard_t<precise_clock_t> guard{test_clocks()};
};

TEST_F(TestClock, TheFirstReadingIsTheCalendarTimeToTheNanosecond)
{
    test_clock.ticks = 123456789012;  // 12345.6789012 s since the counter started
    test_clock.calendar_ns = 1700000000 * NS_PER_SEC + 150000000 + 42;
    EXPECT_EQ(reading(), test_clock.calendar_ns);
    advance(250 * NS_PER_MS);
    EXPECT_EQ(reading(), test_clock.calendar_ns);
}

TEST_F(TestClock, AnHourOfDriftKeepsTheReadingsWithinAMillisecondOfTheCalendar)
{
    test_clock.ticks = 5000;
    test_clock.calendar_ns = 1700000000 * NS_PER_SEC + 999 * NS_PER_MS;
    int64_t last = reading();
    EXPECT_EQ(last, test_clock.calendar_ns);
    // The calendar clock gains 50 ppm on the counter (180 ms in the hour), as the system
    // clock does while its time service corrects it; one reading every 100 ms.
    int64_t worst = 0;
    int64_t smooth = 0;
    for (int i = 0; i < 36000; i++) {
        advance(100 * NS_PER_MS, 50);
        const int64_t now = reading();
        ASSERT_GT(now, last) << i;
        worst = std::max(worst, std::abs(now - test_clock.calendar_ns));
        if (now - last == 100 * NS_PER_MS)
            smooth++;
        last = now;
    }
    EXPECT_LE(worst, PRECISE_TIME_MAX_GAP_NS + 5 * NS_PER_MS / 1000);
    EXPECT_LE(std::abs(last - test_clock.calendar_ns), PRECISE_TIME_MAX_GAP_NS);
    // Between two takings of the offset the readings advance with the counter alone.
    EXPECT_GT(smooth, 30000);
}

TEST_F(TestClock, ACalendarSetBackHoldsTheReadingsUntilItCatchesUp)
{
    test_clock.calendar_ns = 1700000000 * NS_PER_SEC;
    const int64_t before_step = reading();
    advance(NS_PER_SEC);
    const int64_t at_step = reading();
    EXPECT_EQ(at_step, before_step + NS_PER_SEC);

    test_clock.calendar_ns -= 10 * NS_PER_SEC;
    int64_t last = at_step;
    for (int i = 0; i < 5; i++) {
        const int64_t now = reading();
        EXPECT_EQ(now, last + 1) << i;  // neither back nor a repeat
        last = now;
        advance(NS_PER_SEC);
    }
    // Once the calendar clock passes the last reading, the readings follow it again.
    for (int i = 0; i < 6; i++)
        advance(NS_PER_SEC);
    EXPECT_EQ(reading(), test_clock.calendar_ns);

    // A step forward is followed at once.
    test_clock.calendar_ns += 3600 * NS_PER_SEC;
    EXPECT_EQ(reading(), test_clock.calendar_ns);
}

TEST_F(TestClock, ACoarseCalendarClockIsFollowedWithinItsStep)
{
    // A calendar clock that advances in 15.625 ms steps: readings between its steps come
    // from the counter, and the offset is not taken again at every step.
    test_clock.step_ns = 15625000;
    test_clock.calendar_ns = 1700000000 * NS_PER_SEC;
    const int64_t first = reading();
    int64_t last = first;
    for (int i = 1; i <= 1000; i++) {
        test_clock.ticks += 10000;  // 1 ms
        if (i % 16 == 0)
            test_clock.calendar_ns += 16 * NS_PER_MS;
        const int64_t now = reading();
        EXPECT_EQ(now, last + NS_PER_MS) << i;
        last = now;
    }
}

TEST_F(TestClock, WithoutACounterTheCalendarClockIsReadToTheMillisecond)
{
    test_clock.has_counter = false;
    test_clock.calendar_ns = 1700000000 * NS_PER_SEC + 123456789;
    EXPECT_EQ(reading(), 1700000000 * NS_PER_SEC + 123000000);
    EXPECT_EQ(reading(), 1700000000 * NS_PER_SEC + 123000001);
}

// The real clocks: every reading lies between the system clock read just before and just
// after it, within the millisecond the two may part by (and a little for a loaded machine).
TEST(PreciseTime, LiveClockAgreesWithTheSystemClockAndNeverRepeats)
{
    const auto system_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    constexpr int64_t margin = PRECISE_TIME_MAX_GAP_NS + NS_PER_MS;
    int64_t last = 0;
    for (int i = 0; i < 10000; i++) {
        const int64_t before = system_ns();
        precise_time_t now{};
        get_precise_time(&now);
        const int64_t after = system_ns();
        ASSERT_GT(ns_of(now), last) << i;
        ASSERT_GE(ns_of(now), before - margin) << i << ": " << (ns_of(now) - before) / 1e6 << " ms";
        ASSERT_LE(ns_of(now), after + margin) << i << ": " << (ns_of(now) - after) / 1e6 << " ms";
        last = ns_of(now);
    }
    EXPECT_NEAR(time_ntp_epoch() - time_as_double(), 2208988800.0, 1.0);
}

}  // namespace
