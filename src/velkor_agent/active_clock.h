#pragma once

#include <cstdint>

// The clock the active checks schedule on (next check, next send, last send): whole seconds
// of a steady clock, which a step of the wall clock does not move and which does not wrap.
// Values on the wire still carry wall-clock time (get_precise_time).
struct active_clock_t {
    int64_t (*steady_seconds)();
};

// The installed clock. A test that must move time replaces the function and restores the
// struct afterwards.
active_clock_t& active_clock();

// active_clock().steady_seconds().
int64_t active_now();
