#pragma once

#include <cstdint>

#include "vlkcommon/precise_clock.h"
#include "vlkcommon/service_table.h"

// Seconds since 1970-01-01 UTC and nanoseconds (0 to 999999999).
struct precise_time_t {
    int32_t sec;
    int32_t ns;
};

// The current time; a reading never repeats or goes back.
void get_precise_time(precise_time_t* time);

// get_precise_time as seconds since 1970-01-01.
double time_as_double();

// time_as_double as seconds since 1900-01-01.
double time_ntp_epoch();

// How far the readings may part from the system's calendar clock (beyond the step the
// calendar clock advances by) before the offset between the two clocks is taken again.
constexpr int64_t PRECISE_TIME_MAX_GAP_NS = 1000000;

// State of a time source: the last reading handed out and the offset between the calendar
// clock and the high-resolution counter.
struct precise_time_state_t {
    int64_t last_ns = 0;  // nanoseconds since 1970; 0 before the first reading
    bool offset_set = false;
    int64_t offset_ns = 0;        // calendar minus counter, to the nanosecond
    int64_t calendar_step_ns = 0;  // of the calendar clock, read with the first offset
};

// A counter reading in calendar time (nanoseconds since 1970): the counter plus the offset.
// The offset is taken at the first reading, and again whenever the counter's time and
// calendar_ns part by more than max_gap_ns, so that the readings advance smoothly with the
// counter and still follow the calendar clock through its adjustments and steps.
int64_t precise_time_from_clocks(precise_time_state_t* state, uint64_t counter, uint64_t frequency,
                                 int64_t calendar_ns, int64_t max_gap_ns);

// The uniqueness step: a raw reading after the last one handed out is handed out as it is;
// one equal to it or before it (a repeat, or a calendar clock set back) comes 1 ns after it.
precise_time_t precise_time_next(precise_time_state_t* state, int64_t raw_ns);

// Makes the time source read these clocks (null: the platform's), from a fresh state (no
// offset, no last reading); returns the clocks it read before. service_guard_t<precise_clock_t>
// installs a test's clocks for as long as it lives.
const precise_clock_t* install_service(const precise_clock_t* clock);
