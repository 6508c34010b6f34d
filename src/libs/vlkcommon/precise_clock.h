#pragma once

#include <cstdint>

// The raw clocks behind the precise time source: what each platform implements, and the
// service a test replaces (install_service in precise_time.h, or service_guard_t).
struct precise_clock_t {
    // A high-resolution monotonic counter and its ticks per second; false when there is none.
    bool (*read_counter)(uint64_t* counter, uint64_t* frequency);
    // The system's calendar clock: nanoseconds since 1970-01-01 UTC.
    int64_t (*read_calendar_ns)();
    // How far behind the true time the calendar clock may read: the step it advances by
    // (nanoseconds; 0 for a clock as fine as its unit).
    int64_t (*calendar_step_ns)();
};

// The clocks of this platform.
const precise_clock_t* platform_precise_clock();
