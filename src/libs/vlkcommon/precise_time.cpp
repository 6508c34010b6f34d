/*
 * Takes a clock reading, turns it into seconds and nanoseconds since 1970, and shifts repeated
 * readings so that they differ. The high-resolution counter is preferred and is tied once to the
 * calendar clock; without a usable counter the calendar clock serves directly, in whole
 * milliseconds. One state, used under one lock, carries that offset and the last raw reading from
 * call to call.
 */
#include "vlkcommon/precise_time.h"

#include <mutex>

#include "vlkcommon/precise_clock.h"

namespace {

constexpr int32_t NS_PER_SEC = 1000000000;
constexpr double NTP_EPOCH_OFFSET = 2208988800.0;

// Shared by the listener and active-check threads: reading, comparing and updating the last
// reading is one step under the lock.
std::mutex time_lock;
precise_time_state_t time_state;

}  // namespace

precise_time_t precise_time_from_counter(precise_time_state_t* state, uint64_t counter, uint64_t frequency,
                                         int64_t calendar_sec)
{
    // Taking whole seconds off first keeps ns below one second: counter 25 at frequency 10 gives 2
    // s and 500000000 ns.
    const auto counter_sec = static_cast<int64_t>(counter / frequency);
    // 128 bits so that counters faster than 18 GHz cannot overflow the product.
    const auto ns = static_cast<int32_t>(static_cast<unsigned __int128>(counter % frequency) * NS_PER_SEC / frequency);
    if (!state->offset_set) {
        state->offset = calendar_sec - counter_sec;
        state->offset_set = true;
    }
    return precise_time_t{static_cast<int32_t>(counter_sec + state->offset), ns};
}

precise_time_t precise_time_next(precise_time_state_t* state, precise_time_t raw)
{
    if (raw.sec != state->last.sec || raw.ns != state->last.ns) {
        state->repeats = 0;
        // The raw reading is kept, not the shifted result, so a clock that stands still goes on
        // matching and repeats keeps growing.
        state->last = raw;
        return raw;
    }
    state->repeats++;
    int64_t sec = raw.sec;
    int64_t ns = static_cast<int64_t>(raw.ns) + state->repeats;
    // With ns 999999999 and repeats 1 the sum is 1000000000, which becomes one more second and ns
    // 0.
    sec += ns / NS_PER_SEC;
    ns %= NS_PER_SEC;
    return precise_time_t{static_cast<int32_t>(sec), static_cast<int32_t>(ns)};
}

void get_precise_time(precise_time_t* time)
{
    std::lock_guard<std::mutex> guard(time_lock);
    precise_time_t raw{};
    uint64_t counter = 0;
    uint64_t frequency = 0;
    if (read_precise_counter(&counter, &frequency) && frequency != 0) {
        int64_t calendar_sec = 0;
        if (!time_state.offset_set) {
            int32_t ms = 0;
            read_calendar_clock(&calendar_sec, &ms);
        }
        raw = precise_time_from_counter(&time_state, counter, frequency, calendar_sec);
    } else {
        int64_t sec = 0;
        int32_t ms = 0;
        read_calendar_clock(&sec, &ms);
        raw = precise_time_t{static_cast<int32_t>(sec), ms * 1000000};
    }
    *time = precise_time_next(&time_state, raw);
}

double time_as_double()
{
    precise_time_t now{};
    get_precise_time(&now);
    return now.sec + now.ns * 1e-9;
}

double time_ntp_epoch()
{
    return time_as_double() + NTP_EPOCH_OFFSET;
}
