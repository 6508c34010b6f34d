#pragma once

#include <windows.h>
#include <psapi.h>

// Windows functions that not every system has, looked up once at start-up; null when missing.
// Written before any thread starts, read-only afterwards.

using get_gui_resources_fn = DWORD(WINAPI*)(HANDLE process, DWORD flags);
using get_process_io_counters_fn = BOOL(WINAPI*)(HANDLE process, PIO_COUNTERS counters);
using global_memory_status_ex_fn = BOOL(WINAPI*)(LPMEMORYSTATUSEX status);
using get_performance_info_fn = BOOL(WINAPI*)(PPERFORMANCE_INFORMATION info, DWORD size);

extern get_gui_resources_fn vlk_GetGuiResources;
extern get_process_io_counters_fn vlk_GetProcessIoCounters;
extern global_memory_status_ex_fn vlk_GlobalMemoryStatusEx;
extern get_performance_info_fn vlk_GetPerformanceInfo;
