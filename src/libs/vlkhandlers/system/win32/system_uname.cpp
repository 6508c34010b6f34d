#include <windows.h>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/win32/wide.h"
#include "vlkhandlers/system/system_items.h"
#include "vlkhandlers/system/windows_edition.h"

namespace {

using rtl_get_version_fn = LONG(WINAPI*)(OSVERSIONINFOEXW* info);
using get_native_system_info_fn = void(WINAPI*)(SYSTEM_INFO* info);
using get_product_info_fn = BOOL(WINAPI*)(DWORD major, DWORD minor, DWORD sp_major, DWORD sp_minor, DWORD* type);

constexpr DWORD COMPUTER_NAME_SIZE = 256;

template <typename Fn>
Fn lookup(const wchar_t* module, const char* symbol)
{
    HMODULE handle = GetModuleHandleW(module);
    if (handle == nullptr)
        return nullptr;
    FARPROC address = GetProcAddress(handle, symbol);
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
}

// GetVersionExW answers 6.2 to a program without a compatibility manifest on every system from
// Windows 8.1 on; the kernel's own call gives the true version. It is looked up at run time.
bool read_version(OSVERSIONINFOEXW* info)
{
    ZeroMemory(info, sizeof(*info));
    info->dwOSVersionInfoSize = sizeof(*info);
    auto rtl_get_version = lookup<rtl_get_version_fn>(L"ntdll.dll", "RtlGetVersion");
    if (rtl_get_version != nullptr && rtl_get_version(info) == 0)
        return true;
    ZeroMemory(info, sizeof(*info));
    info->dwOSVersionInfoSize = sizeof(*info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(info)) != 0;
#pragma GCC diagnostic pop
}

} // namespace

int system_uname_handler(const char*, const char*, unsigned, item_result_t* result)
{
    OSVERSIONINFOEXW info;
    if (!read_version(&info))
        return HANDLER_FAIL;

    windows_version_t v;
    v.major = info.dwMajorVersion;
    v.minor = info.dwMinorVersion;
    v.build = info.dwBuildNumber;
    v.platform_id = info.dwPlatformId;
    v.service_pack = from_wide(info.szCSDVersion);
    v.suite_mask = info.wSuiteMask;
    v.product_type = info.wProductType;

    SYSTEM_INFO system{};
    auto native_info = lookup<get_native_system_info_fn>(L"kernel32.dll", "GetNativeSystemInfo");
    if (native_info != nullptr)
        native_info(&system);
    else
        GetSystemInfo(&system);
    v.architecture = system.wProcessorArchitecture;

    wchar_t name[COMPUTER_NAME_SIZE + 1];
    DWORD size = COMPUTER_NAME_SIZE + 1;
    if (GetComputerNameW(name, &size) != 0)
        v.computer_name = from_wide(name);

    v.tablet_pc = GetSystemMetrics(SM_TABLETPC) != 0;
    v.media_center = GetSystemMetrics(SM_MEDIACENTER) != 0;
    v.starter = GetSystemMetrics(SM_STARTER) != 0;
    v.server_r2 = GetSystemMetrics(SM_SERVERR2) != 0;

    if (v.major >= 6) {
        auto product_info = lookup<get_product_info_fn>(L"kernel32.dll", "GetProductInfo");
        DWORD type = 0;
        if (product_info != nullptr && product_info(v.major, v.minor, 0, 0, &type))
            v.product_info = type;
    }

    set_result_str(result, windows_uname_text(v));
    return HANDLER_OK;
}
