#pragma once

#include <windows.h>
#include <psapi.h>

// Windows functions that not every system has, looked up once at start-up; null when missing.
// Written before any thread starts, read-only afterwards.

using global_memory_status_ex_fn = BOOL(WINAPI*)(LPMEMORYSTATUSEX status);
using get_performance_info_fn = BOOL(WINAPI*)(PPERFORMANCE_INFORMATION info, DWORD size);

extern global_memory_status_ex_fn vlk_GlobalMemoryStatusEx;
extern get_performance_info_fn vlk_GetPerformanceInfo;
