/*
 * Serves whole seconds from a replaceable clock table, the standard steady clock by default.
 */
#include "vlkcommon/steady_clock.h"

#include <chrono>

#include "vlkcommon/service_slot.h"

namespace {

int64_t system_steady_seconds()
{
    // The cast truncates, so readings at 1.9 s and 2.0 s differ by a full second.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const steady_clock_api_t* system_steady_clock()
{
    static constexpr steady_clock_api_t clock{system_steady_seconds};
    return &clock;
}

service_slot_t<steady_clock_api_t> steady_clock_slot{system_steady_clock};

}  // namespace

const steady_clock_api_t* install_service(const steady_clock_api_t* clock)
{
    // Null and the system's own table both leave the slot empty.
    return steady_clock_slot.exchange(clock);
}

int64_t steady_seconds()
{
    return steady_clock_slot.current().seconds();
}
