/*
 * Scheduling time is read through a replaceable function pointer, created on first use, so
 * swapping it shifts every caller of active_now at once.
 */
#include "velkor_agent/active_clock.h"

#include <chrono>

namespace {

int64_t system_steady_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

active_clock_t& active_clock()
{
    static active_clock_t clock{system_steady_seconds};
    return clock;
}

int64_t active_now()
{
    return active_clock().steady_seconds();
}
