// Prints the handles and threads of every running process whose image name is the argument,
// one line "pid handles threads processes" each (the last: all processes now running), from
// outside the process: the handle count is read from
// the system handle table (every handle the kernel, or Wine's server, holds for the process),
// the threads from a process snapshot. Used by bench/soak/run.py for the .exe under Wine, where
// the Unix descriptors of the process say little about its Windows handles.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <vector>

namespace {

struct handle_entry_ex_t {
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle_value;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG handle_attributes;
    ULONG reserved;
};

struct handle_info_ex_t {
    ULONG_PTR count;
    ULONG_PTR reserved;
    handle_entry_ex_t handles[1];
};

struct handle_entry_t {
    USHORT process_id;
    USHORT creator_back_trace_index;
    UCHAR object_type_index;
    UCHAR handle_attributes;
    USHORT handle_value;
    void* object;
    ULONG granted_access;
};

struct handle_info_t {
    ULONG count;
    handle_entry_t handles[1];
};

using query_fn = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

constexpr ULONG SYSTEM_HANDLE_INFORMATION = 16;
constexpr ULONG SYSTEM_EXTENDED_HANDLE_INFORMATION = 64;
constexpr LONG STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004L);

// The system handle table as counts per process id; false when neither form can be read.
bool handle_counts(std::map<DWORD, unsigned long>& counts) {
    auto query = reinterpret_cast<query_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return false;
    for (ULONG info_class : {SYSTEM_EXTENDED_HANDLE_INFORMATION, SYSTEM_HANDLE_INFORMATION}) {
        std::vector<unsigned char> buffer(1 << 20);
        LONG status = 0;
        for (int attempt = 0; attempt < 8; attempt++) {
            ULONG needed = 0;
            status = query(info_class, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
            if (status != STATUS_INFO_LENGTH_MISMATCH) break;
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 65536));
        }
        if (status < 0) continue;
        if (info_class == SYSTEM_EXTENDED_HANDLE_INFORMATION) {
            auto* info = reinterpret_cast<handle_info_ex_t*>(buffer.data());
            for (ULONG_PTR i = 0; i < info->count; i++) counts[static_cast<DWORD>(info->handles[i].process_id)]++;
        } else {
            auto* info = reinterpret_cast<handle_info_t*>(buffer.data());
            for (ULONG i = 0; i < info->count; i++) counts[info->handles[i].process_id]++;
        }
        return true;
    }
    return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fwprintf(stderr, L"usage: handle_count <image name>\n");
        return 2;
    }
    std::map<DWORD, unsigned long> counts;
    if (!handle_counts(counts)) {
        std::fwprintf(stderr, L"handle_count: the system handle table cannot be read\n");
        return 1;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        std::fwprintf(stderr, L"handle_count: CreateToolhelp32Snapshot failed [%lu]\n", GetLastError());
        return 1;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    std::vector<PROCESSENTRY32W> found;
    unsigned long processes = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        processes++;
        if (_wcsicmp(entry.szExeFile, argv[1]) == 0) found.push_back(entry);
    }
    CloseHandle(snapshot);
    for (const PROCESSENTRY32W& p : found)
        std::wprintf(L"%lu %lu %lu %lu\n", p.th32ProcessID, counts[p.th32ProcessID], p.cntThreads, processes);
    return found.empty() ? 1 : 0;
}
