#pragma once

#include <cstdint>

// Seconds since 1970-01-01 UTC and nanoseconds (0 to 999999999).
struct precise_time_t {
    int32_t sec;
    int32_t ns;
};

// The current time; two calls in a row never return the same value.
void get_precise_time(precise_time_t* time);

// get_precise_time as seconds since 1970-01-01.
double time_as_double();

// time_as_double as seconds since 1900-01-01.
double time_ntp_epoch();

// State of a time source: the last raw reading, how often it repeated, and the offset between
// the calendar clock and the high-resolution counter (fixed at the first counter reading).
struct precise_time_state_t {
    precise_time_t last{0, 0};
    int32_t repeats = 0;
    bool offset_set = false;
    int64_t offset = 0;
};

// Turns a counter reading into calendar time. The first call fixes the offset from
// calendar_sec; later calls ignore calendar_sec and advance with the counter.
precise_time_t precise_time_from_counter(precise_time_state_t* state, uint64_t counter, uint64_t frequency,
                                         int64_t calendar_sec);

// The uniqueness step: a raw reading equal to the last one comes back 1, 2, 3 ... nanoseconds
// later (carried into the seconds); a different one becomes the last reading and is returned.
precise_time_t precise_time_next(precise_time_state_t* state, precise_time_t raw);
