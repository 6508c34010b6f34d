/*
 * Converts the peak commit charge from bytes to KiB, rounding down; a failed query gives 0.
 */
#include "../peak_memory.h"

#include <windows.h>
#include <psapi.h>

size_t peak_memory_kib()
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
        return 0;
    return static_cast<size_t>(counters.PeakPagefileUsage / 1024);
}
