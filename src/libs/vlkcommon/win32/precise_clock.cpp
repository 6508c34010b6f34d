/*
 * Reads two independent Windows clocks: the performance counter with its frequency, for measuring
 * intervals, and the system time, converted to Unix seconds and milliseconds.
 */
#include <windows.h>

#include "vlkcommon/precise_clock.h"

namespace {

// FILETIME counts 100 ns units since 1601-01-01.
constexpr uint64_t FILETIME_UNITS_PER_MS = 10000;
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

}  // namespace

// The outputs are written only after both queries succeed; on false they keep their old values.
bool read_precise_counter(uint64_t* counter, uint64_t* frequency)
{
    LARGE_INTEGER freq;
    LARGE_INTEGER count;
    if (QueryPerformanceFrequency(&freq) == 0 || freq.QuadPart <= 0)
        return false;
    if (QueryPerformanceCounter(&count) == 0 || count.QuadPart < 0)
        return false;
    *counter = static_cast<uint64_t>(count.QuadPart);
    *frequency = static_cast<uint64_t>(freq.QuadPart);
    return true;
}

void read_calendar_clock(int64_t* sec, int32_t* ms)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const uint64_t units = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // For example, 15000000 units past the Unix epoch are 1500 ms, giving 1 s and 500 ms.
    const uint64_t total_ms = (units - FILETIME_UNIX_EPOCH) / FILETIME_UNITS_PER_MS;
    *sec = static_cast<int64_t>(total_ms / 1000);
    *ms = static_cast<int32_t>(total_ms % 1000);
}
