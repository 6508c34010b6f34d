#include <windows.h>

#include "vlkcommon/precise_clock.h"

namespace {

// FILETIME counts 100 ns units since 1601-01-01.
constexpr int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL;
constexpr int64_t NS_PER_FILETIME_UNIT = 100;

using file_time_fn = VOID(WINAPI*)(LPFILETIME);

// GetSystemTimePreciseAsFileTime (Windows 8 and later) where there is one: the other reads
// the time of the last clock interrupt, up to a tick (15.6 ms by default) behind.
file_time_fn precise_file_time()
{
    static const file_time_fn fn = [] {
        HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        FARPROC address = kernel32 != nullptr ? GetProcAddress(kernel32, "GetSystemTimePreciseAsFileTime") : nullptr;
        return reinterpret_cast<file_time_fn>(reinterpret_cast<void (*)()>(address));
    }();
    return fn;
}

bool read_performance_counter(uint64_t* counter, uint64_t* frequency)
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

int64_t read_system_time_ns()
{
    FILETIME ft;
    if (const file_time_fn precise = precise_file_time(); precise != nullptr)
        precise(&ft);
    else
        GetSystemTimeAsFileTime(&ft);
    const auto units = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return (units - FILETIME_UNIX_EPOCH) * NS_PER_FILETIME_UNIT;
}

int64_t system_time_step_ns()
{
    if (precise_file_time() != nullptr)
        return 0;
    DWORD adjustment = 0;
    DWORD increment = 0;
    BOOL disabled = FALSE;
    if (GetSystemTimeAdjustment(&adjustment, &increment, &disabled) == 0)
        return 0;
    return static_cast<int64_t>(increment) * NS_PER_FILETIME_UNIT;
}

}  // namespace

const precise_clock_t* platform_precise_clock()
{
    static constexpr precise_clock_t clock{read_performance_counter, read_system_time_ns, system_time_step_ns};
    return &clock;
}
