// The optional functions of every domain, looked up in the modules the agent imports.

#include "vlkhandlers/item_tables.h"
#include "vlkhandlers/memory/win32/optional_functions.h"
#include "vlkhandlers/netif/win32/iphlp_functions.h"
#include "vlkhandlers/proc/win32/proc_functions.h"
#include "vlklog/log.h"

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
