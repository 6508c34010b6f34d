#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

// The version-2 interface table of "IPHLPAPI.DLL", with 64-bit counters, looked up once at
// start-up; null where the system lacks it (the items then read the 32-bit table).
// Written before any thread starts, read-only afterwards.

using get_if_table2_fn = DWORD(WINAPI*)(PMIB_IF_TABLE2* table);
using get_if_entry2_fn = DWORD(WINAPI*)(PMIB_IF_ROW2 row);
using free_mib_table_fn = void(WINAPI*)(PVOID memory);

extern get_if_table2_fn vlk_GetIfTable2;
extern get_if_entry2_fn vlk_GetIfEntry2;
extern free_mib_table_fn vlk_FreeMibTable;

// Called by resolve_optional_functions.
void resolve_iphlp_functions();
