#include <windows.h>
#include <psapi.h>

#include <cstring>

#include "vlkcommon/result_codes.h"
#include "vlklog/log.h"
#include "vlksysinfo/item_key.h"
#include "vlksysinfo/perf_items.h"
#include "vlksysinfo/win32/optional_functions.h"

// These pointers are null until resolved and stay null where the system lacks the function, so
// test them before each call.
get_gui_resources_fn vlk_GetGuiResources = nullptr;
get_process_io_counters_fn vlk_GetProcessIoCounters = nullptr;
global_memory_status_ex_fn vlk_GlobalMemoryStatusEx = nullptr;
get_performance_info_fn vlk_GetPerformanceInfo = nullptr;

namespace {

constexpr int MEMORY_MAX_PARAMS = 1;
constexpr int SWAP_MAX_PARAMS = 2;
// Mode words longer than 15 characters (9 for the swap item) do not fit and count as missing.
constexpr size_t MEMORY_PARAM_SIZE = 16;
constexpr size_t SWAP_PARAM_SIZE = 10;

void read_param(const char* params, int n, char* buf, size_t size)
{
    if (get_key_param(params, n, buf, size) != 0)
        buf[0] = '\0';
}

// The module handle, or null after the debug message that names the module.
HMODULE module_handle(const wchar_t* name, const char* label)
{
    // GetModuleHandleW neither loads the module nor adds a reference, so there is nothing to
    // release.
    HMODULE module = GetModuleHandleW(name);
    if (module == nullptr)
        vlk_log(LOGLVL_DEBUG, "unable to get handle to %s", label);
    return module;
}

// Fn must match the symbol's real signature, as the cast cannot check it. A null module gives null
// without a second message.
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

struct memory_figures_t {
    unsigned long long total_phys;
    unsigned long long avail_phys;
    unsigned long long total_page_file;
    unsigned long long avail_page_file;
};

memory_figures_t read_memory_status()
{
    memory_figures_t figures{};
    if (vlk_GlobalMemoryStatusEx != nullptr) {
        MEMORYSTATUSEX status;
        std::memset(&status, 0, sizeof(status));
        status.dwLength = sizeof(status);
        vlk_GlobalMemoryStatusEx(&status);
        figures = {status.ullTotalPhys, status.ullAvailPhys, status.ullTotalPageFile, status.ullAvailPageFile};
    } else {
        MEMORYSTATUS status;
        std::memset(&status, 0, sizeof(status));
        status.dwLength = sizeof(status);
        GlobalMemoryStatus(&status);
        figures = {status.dwTotalPhys, status.dwAvailPhys, status.dwTotalPageFile, status.dwAvailPageFile};
    }
    return figures;
}

} // namespace

void resolve_optional_functions()
{
    HMODULE user32 = module_handle(L"USER32.DLL", "USER32.DLL");
    vlk_GetGuiResources = resolve<get_gui_resources_fn>(user32, "GetGuiResources");

    HMODULE kernel32 = module_handle(L"KERNEL32.DLL", "KERNEL32.DLL");
    vlk_GetProcessIoCounters = resolve<get_process_io_counters_fn>(kernel32, "GetProcessIoCounters");
    vlk_GlobalMemoryStatusEx = resolve<global_memory_status_ex_fn>(kernel32, "GlobalMemoryStatusEx");

    HMODULE psapi = module_handle(L"PSAPI.DLL", "PSAPI.DLL");
    vlk_GetPerformanceInfo = resolve<get_performance_info_fn>(psapi, "GetPerformanceInfo");
}

int vm_memory_size_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > MEMORY_MAX_PARAMS)
        return HANDLER_FAIL;
    char mode[MEMORY_PARAM_SIZE];
    read_param(params, 1, mode, sizeof(mode));

    if (std::strcmp(mode, "cached") == 0) {
        if (vlk_GetPerformanceInfo == nullptr)
            return HANDLER_FAIL;
        PERFORMANCE_INFORMATION info;
        std::memset(&info, 0, sizeof(info));
        if (!vlk_GetPerformanceInfo(&info, sizeof(info)))
            return HANDLER_FAIL;
        set_result_ui64(result, static_cast<uint64_t>(info.SystemCache) * static_cast<uint64_t>(info.PageSize));
        return HANDLER_OK;
    }

    const memory_figures_t m = read_memory_status();
    if (mode[0] == '\0' || std::strcmp(mode, "total") == 0) {
        set_result_ui64(result, m.total_phys);
    } else if (std::strcmp(mode, "free") == 0 || std::strcmp(mode, "available") == 0) {
        set_result_ui64(result, m.avail_phys);
    } else if (std::strcmp(mode, "used") == 0) {
        set_result_ui64(result, m.total_phys - m.avail_phys);
    } else if (std::strcmp(mode, "pused") == 0) {
        if (m.total_phys == 0)
            return HANDLER_FAIL;
        set_result_dbl(result, static_cast<double>(m.total_phys - m.avail_phys) / static_cast<double>(m.total_phys) * 100);
    } else if (std::strcmp(mode, "pavailable") == 0) {
        if (m.total_phys == 0)
            return HANDLER_FAIL;
        set_result_dbl(result, static_cast<double>(m.avail_phys) / static_cast<double>(m.total_phys) * 100);
    } else {
        return HANDLER_FAIL;
    }
    return HANDLER_OK;
}

int system_swap_size_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > SWAP_MAX_PARAMS)
        return HANDLER_FAIL;
    char device[SWAP_PARAM_SIZE];
    char mode[SWAP_PARAM_SIZE];
    read_param(params, 1, device, sizeof(device));
    read_param(params, 2, mode, sizeof(mode));
    if (device[0] != '\0' && std::strcmp(device, "all") != 0)
        return HANDLER_FAIL;

    const bool total = mode[0] == '\0' || std::strcmp(mode, "total") == 0;
    if (!total && std::strcmp(mode, "free") != 0)
        return HANDLER_FAIL;
    const memory_figures_t m = read_memory_status();
    set_result_ui64(result, total ? m.total_page_file : m.avail_page_file);
    return HANDLER_OK;
}
