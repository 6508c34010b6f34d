#pragma once

#include <windows.h>

// Windows functions that not every system has, looked up once at start-up; null when missing.
// Written before any thread starts, read-only afterwards.

using get_gui_resources_fn = DWORD(WINAPI*)(HANDLE process, DWORD flags);
using get_process_io_counters_fn = BOOL(WINAPI*)(HANDLE process, PIO_COUNTERS counters);

extern get_gui_resources_fn vlk_GetGuiResources;
extern get_process_io_counters_fn vlk_GetProcessIoCounters;
