/*
 * Supplies the platform's clock table from POSIX clocks: CLOCK_MONOTONIC as one nanosecond count,
 * hence a frequency of 1000000000, and CLOCK_REALTIME with its resolution as the calendar step.
 */
#include <time.h>

#include "vlkcommon/precise_clock.h"

namespace {

constexpr int64_t NS_PER_SEC = 1000000000;

bool read_monotonic(uint64_t* counter, uint64_t* frequency)
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return false;
    *counter = static_cast<uint64_t>(ts.tv_sec) * NS_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
    *frequency = NS_PER_SEC;
    return true;
}

int64_t read_realtime_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_SEC + ts.tv_nsec;
}

int64_t realtime_step_ns()
{
    timespec res{};
    // A failed query gives 0, which adds nothing to the gap the caller allows.
    if (clock_getres(CLOCK_REALTIME, &res) != 0)
        return 0;
    return static_cast<int64_t>(res.tv_sec) * NS_PER_SEC + res.tv_nsec;
}

}  // namespace

const precise_clock_t* platform_precise_clock()
{
    static constexpr precise_clock_t clock{read_monotonic, read_realtime_ns, realtime_step_ns};
    return &clock;
}
