/*
 * Hands out strictly increasing timestamps that run with a fast counter yet follow the calendar
 * clock. get_precise_time reads both clocks, precise_time_from_clocks joins them through a stored
 * offset, and precise_time_next makes the result unique. The offset and the last reading are
 * shared by all threads, so they change only under time_lock here.
 */
#include "vlkcommon/precise_time.h"

#include <mutex>

#include "vlkcommon/service_slot.h"

namespace {

constexpr int64_t NS_PER_SEC = 1000000000;
constexpr int64_t NS_PER_MS = 1000000;
// 25567 days (70 years with 17 leap days) of 86400 seconds.
constexpr double NTP_EPOCH_OFFSET = 2208988800.0;

// Shared by the listener and active-check threads: reading the clocks, comparing with the
// last reading and updating it is one step under the lock.
std::mutex time_lock;
precise_time_state_t time_state;

service_slot_t<precise_clock_t> clock_slot{platform_precise_clock};

// Rounds down for a positive b, where plain division rounds towards zero: -1 ns gives second -1,
// leaving 999999999 ns.
int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - (a % b < 0 ? 1 : 0);
}

// Whole seconds and the rest are converted apart: counter 25 at frequency 10 gives 2 s plus 5 *
// 1000000000 / 10 ns, so 2.5 s.
int64_t counter_ns(uint64_t counter, uint64_t frequency)
{
    const auto sec = static_cast<int64_t>(counter / frequency);
    // 128 bits so that counters faster than 18 GHz cannot overflow the product.
    const auto ns = static_cast<int64_t>(static_cast<unsigned __int128>(counter % frequency) * NS_PER_SEC / frequency);
    return sec * NS_PER_SEC + ns;
}

}  // namespace

int64_t precise_time_from_clocks(precise_time_state_t* state, uint64_t counter, uint64_t frequency,
                                 int64_t calendar_ns, int64_t max_gap_ns)
{
    const int64_t ticks_ns = counter_ns(counter, frequency);
    const int64_t gap = ticks_ns + state->offset_ns - calendar_ns;
    // With a maximum of 1000000, a gap of 400000 keeps the offset, while 2000000 takes it anew and
    // the result equals calendar_ns.
    if (!state->offset_set || gap > max_gap_ns || gap < -max_gap_ns) {
        state->offset_ns = calendar_ns - ticks_ns;
        state->offset_set = true;
    }
    return ticks_ns + state->offset_ns;
}

precise_time_t precise_time_next(precise_time_state_t* state, int64_t raw_ns)
{
    // After the clock is set back, readings advance 1 ns per call until raw_ns passes last_ns
    // again.
    const int64_t ns = raw_ns > state->last_ns ? raw_ns : state->last_ns + 1;
    state->last_ns = ns;
    return precise_time_t{static_cast<int32_t>(floor_div(ns, NS_PER_SEC)),
                          static_cast<int32_t>(ns - floor_div(ns, NS_PER_SEC) * NS_PER_SEC)};
}

const precise_clock_t* install_service(const precise_clock_t* clock)
{
    // Clocks and state change under one lock, as an offset taken from the old counter means
    // nothing for the new one.
    std::lock_guard<std::mutex> guard(time_lock);
    const precise_clock_t* before = clock_slot.exchange(clock);
    time_state = precise_time_state_t{};
    return before;
}

void get_precise_time(precise_time_t* time)
{
    std::lock_guard<std::mutex> guard(time_lock);
    const precise_clock_t& clock = clock_slot.current();
    uint64_t counter = 0;
    uint64_t frequency = 0;
    int64_t raw = 0;
    if (clock.read_counter(&counter, &frequency) && frequency != 0) {
        const int64_t calendar = clock.read_calendar_ns();
        // Must come before precise_time_from_clocks, which sets offset_set; the step is thus read
        // once per fresh state.
        if (!time_state.offset_set)
            time_state.calendar_step_ns = clock.calendar_step_ns();
        raw = precise_time_from_clocks(&time_state, counter, frequency, calendar,
                                       PRECISE_TIME_MAX_GAP_NS + time_state.calendar_step_ns);
    } else {
        // Without a counter: the calendar clock to the millisecond.
        raw = floor_div(clock.read_calendar_ns(), NS_PER_MS) * NS_PER_MS;
    }
    *time = precise_time_next(&time_state, raw);
}

double time_as_double()
{
    precise_time_t now{};
    get_precise_time(&now);
    // Near 1.7e9 seconds, neighbouring doubles lie about 240 ns apart, so two distinct readings
    // can give the same value.
    return now.sec + now.ns * 1e-9;
}

double time_ntp_epoch()
{
    return time_as_double() + NTP_EPOCH_OFFSET;
}
