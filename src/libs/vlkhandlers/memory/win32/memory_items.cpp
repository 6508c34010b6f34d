#include <windows.h>
#include <psapi.h>

#include <cstring>

#include "vlklog/log.h"
#include "vlkhandlers/memory/memory_figures.h"
#include "vlkhandlers/perf/perf_items.h"
#include "vlkhandlers/netif/win32/iphlp_functions.h"
#include "vlkhandlers/memory/win32/optional_functions.h"

get_gui_resources_fn vlk_GetGuiResources = nullptr;
get_process_io_counters_fn vlk_GetProcessIoCounters = nullptr;
global_memory_status_ex_fn vlk_GlobalMemoryStatusEx = nullptr;
get_performance_info_fn vlk_GetPerformanceInfo = nullptr;

namespace {

// The module handle, or null after the debug message that names the module.
HMODULE module_handle(const wchar_t* name, const char* label)
{
    HMODULE module = GetModuleHandleW(name);
    if (module == nullptr)
        vlk_log(LOGLVL_DEBUG, "unable to get handle to %s", label);
    return module;
}

template <typename Fn>
Fn resolve(HMODULE module, const char* symbol)
{
    if (module == nullptr)
        return nullptr;
    FARPROC address = GetProcAddress(module, symbol);
    if (address == nullptr) {
        vlk_log(LOGLVL_DEBUG, "unable to resolve symbol '%s'", symbol);
        return nullptr;
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
}

} // namespace

void resolve_optional_functions()
{
    resolve_iphlp_functions();

    HMODULE user32 = module_handle(L"USER32.DLL", "USER32.DLL");
    vlk_GetGuiResources = resolve<get_gui_resources_fn>(user32, "GetGuiResources");

    HMODULE kernel32 = module_handle(L"KERNEL32.DLL", "KERNEL32.DLL");
    vlk_GetProcessIoCounters = resolve<get_process_io_counters_fn>(kernel32, "GetProcessIoCounters");
    vlk_GlobalMemoryStatusEx = resolve<global_memory_status_ex_fn>(kernel32, "GlobalMemoryStatusEx");

    HMODULE psapi = module_handle(L"PSAPI.DLL", "PSAPI.DLL");
    vlk_GetPerformanceInfo = resolve<get_performance_info_fn>(psapi, "GetPerformanceInfo");
}

bool read_memory_figures(memory_part_t part, memory_figures_t* figures)
{
    if (part == MEMORY_CACHED) {
        if (vlk_GetPerformanceInfo == nullptr)
            return false;
        PERFORMANCE_INFORMATION info;
        std::memset(&info, 0, sizeof(info));
        if (!vlk_GetPerformanceInfo(&info, sizeof(info)))
            return false;
        figures->cached = static_cast<uint64_t>(info.SystemCache) * static_cast<uint64_t>(info.PageSize);
        return true;
    }
    // The memory status calls are not checked: they fill what they can.
    if (vlk_GlobalMemoryStatusEx != nullptr) {
        MEMORYSTATUSEX status;
        std::memset(&status, 0, sizeof(status));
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
