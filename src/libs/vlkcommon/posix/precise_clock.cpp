/*
 * Reads two clocks: a monotonic one as a nanosecond count for measuring intervals, and the
 * calendar clock split into seconds and milliseconds.
 */
#include <time.h>

#include "vlkcommon/precise_clock.h"

namespace {

constexpr uint64_t NS_PER_SEC = 1000000000;

}  // namespace

bool read_precise_counter(uint64_t* counter, uint64_t* frequency)
{
    timespec ts{};
    // On failure neither output is written.
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return false;
    *counter = static_cast<uint64_t>(ts.tv_sec) * NS_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
    *frequency = NS_PER_SEC;
    return true;
}

void read_calendar_clock(int64_t* sec, int32_t* ms)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *sec = static_cast<int64_t>(ts.tv_sec);
    *ms = static_cast<int32_t>(ts.tv_nsec / 1000000);
}
