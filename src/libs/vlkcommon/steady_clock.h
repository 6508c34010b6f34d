#pragma once

#include <cstdint>

#include "vlkcommon/service_table.h"

// The clock the agent schedules on (the active checks' next check, send and refresh, the
// collector's refresh of unsupported counters): whole seconds of a steady clock, which a step
// of the wall clock does not move and which does not wrap. What goes on the wire still carries
// wall-clock time (get_precise_time).
struct steady_clock_api_t {
    int64_t (*seconds)();
};

// Installs the clock for every later reading (null: the system's again); returns the one before.
const steady_clock_api_t* install_service(const steady_clock_api_t* clock);

// The installed clock's seconds.
int64_t steady_seconds();
