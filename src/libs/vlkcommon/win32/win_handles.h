#pragma once

#include <windows.h>

#include "vlkcommon/unique_handle.h"

// Kernel objects: processes, threads, jobs, pipes, files, events, mutexes. Both null and
// INVALID_HANDLE_VALUE mean "none", since the API returns either on failure.
struct kernel_handle_traits {
    using value_type = HANDLE;
    static value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr && v != INVALID_HANDLE_VALUE; }
    static void close(value_type v) { CloseHandle(v); }
};

struct sc_handle_traits {
    using value_type = SC_HANDLE;
    static value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { CloseServiceHandle(v); }
};

struct hkey_traits {
    using value_type = HKEY;
    static value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { RegCloseKey(v); }
};

using unique_kernel_handle_t = unique_handle_t<kernel_handle_traits>;
using unique_sc_handle_t = unique_handle_t<sc_handle_traits>;
using unique_hkey_t = unique_handle_t<hkey_traits>;
