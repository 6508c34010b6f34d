/*
 * Reads memory figures from Windows through functions that may be absent. A cache request needs
 * vlk_GetPerformanceInfo and fails without it; any other part uses vlk_GlobalMemoryStatusEx, or
 * GlobalMemoryStatus when that pointer is null.
 */
#include <windows.h>
#include <psapi.h>

#include <cstring>

#include "vlkhandlers/memory/memory_figures.h"
#include "vlkhandlers/memory/win32/optional_functions.h"

global_memory_status_ex_fn vlk_GlobalMemoryStatusEx = nullptr;
get_performance_info_fn vlk_GetPerformanceInfo = nullptr;

bool read_memory_figures(memory_part_t part, memory_figures_t* figures)
{
    // This branch writes only figures->cached, so the caller must not read the other fields after
    // it.
    if (part == MEMORY_CACHED) {
        if (vlk_GetPerformanceInfo == nullptr)
            return false;
        PERFORMANCE_INFORMATION info;
        std::memset(&info, 0, sizeof(info));
        if (!vlk_GetPerformanceInfo(&info, sizeof(info)))
            return false;
        // Widened before multiplying: 1048576 pages of 4096 bytes make 2^32, which a 32-bit
        // product would turn into 0.
        figures->cached = static_cast<uint64_t>(info.SystemCache) * static_cast<uint64_t>(info.PageSize);
        return true;
    }
    // The memory status calls are not checked: they fill what they can.
    if (vlk_GlobalMemoryStatusEx != nullptr) {
        MEMORYSTATUSEX status;
        std::memset(&status, 0, sizeof(status));
        // The call refuses a structure whose dwLength is not set beforehand.
        status.dwLength = sizeof(status);
        vlk_GlobalMemoryStatusEx(&status);
        *figures = {status.ullTotalPhys, status.ullAvailPhys, 0, status.ullTotalPageFile, status.ullAvailPageFile};
    } else {
        MEMORYSTATUS status;
        std::memset(&status, 0, sizeof(status));
        status.dwLength = sizeof(status);
        GlobalMemoryStatus(&status);
        *figures = {status.dwTotalPhys, status.dwAvailPhys, 0, status.dwTotalPageFile, status.dwAvailPageFile};
    }
    return true;
}
