#pragma once

#include <cstdint>

// The raw clocks behind the precise time source.

// A high-resolution monotonic counter and its ticks per second; false when there is none.
bool read_precise_counter(uint64_t* counter, uint64_t* frequency);

// The calendar clock: seconds since 1970-01-01 UTC and the milliseconds within the second.
void read_calendar_clock(int64_t* sec, int32_t* ms);
