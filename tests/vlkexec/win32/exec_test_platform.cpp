/*
 * Gives the command execution tests what depends on the platform, here through cmd syntax and the
 * Windows API: command lines, process lookups, a handle count and a pipe. Lookups by name or
 * parent work on a snapshot of the process list, while the check for an ended process waits on a
 * process handle. Pipe handles travel as integers in the pipe structure, and -1 marks an end that
 * was closed or never opened. The write end has to be closed before the timed read, or the read
 * would wait on this process itself.
 */
#include "../exec_test_platform.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <set>
#include <thread>

namespace {

// (process id, parent id) of every running process named `name`, or of all when it is null.
std::vector<std::pair<DWORD, DWORD>> list_processes(const wchar_t* name)
{
    std::vector<std::pair<DWORD, DWORD>> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the structure's size is filled in first.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        // The whole file name is compared without regard to case, so the extension must be part of
        // `name`.
        if (name == nullptr || _wcsicmp(entry.szExeFile, name) == 0)
            found.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    }
    CloseHandle(snapshot);
    return found;
}

std::wstring wide_name(const char* name)
{
    // Widens byte by byte without a code page, which is right for ASCII names only.
    return std::wstring(name, name + std::strlen(name));
}

} // namespace

std::string long_command(int seconds)
{
    // One echo request a second, the first at once.
    return "ping -n " + std::to_string(seconds + 1) + " 127.0.0.1";
}

const char* long_process_name()
{
    return "ping.exe";
}

std::string background_command(int seconds)
{
    // start /b hands the new process the pipe unless its output goes elsewhere.
    return "start /b " + long_command(seconds) + " & echo started";
}

std::string detached_command(int seconds)
{
    // The background ping writes to nul and so holds no pipe of the caller. The second ping, two
    // requests a second apart, keeps cmd alive for about a second before the echo.
    return "start /b " + long_command(seconds) + " >nul 2>&1 & " + long_command(1) + " >nul & echo started";
}

std::string print_file_command(const std::string& name)
{
    return "type " + name;
}

std::string test_program(const char* name)
{
    // The folder has no blanks in it here, so the path goes to cmd without quotes.
    char self[MAX_PATH];
    // The returned length leaves out the terminator, so it is the length of the path.
    const DWORD size = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, size);
    path.resize(path.find_last_of('\\') + 1);
    return path + name + ".exe";
}

const char* null_device()
{
    return "nul";
}

const char* echo_line_end()
{
    return "\r\n";
}

std::vector<long> watch_new_processes(const char* name, const std::function<void()>& run)
{
    // The test's wine server runs nothing else, so every new process of that name is ours.
    const std::wstring wide = wide_name(name);
    // Filled before the thread starts and only read afterwards, so it needs no lock.
    std::set<DWORD> before;
    for (const auto& [pid, parent] : list_processes(wide.c_str()))
        before.insert(pid);
    std::set<long> seen;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            for (const auto& [pid, parent] : list_processes(wide.c_str())) {
                if (before.count(pid) == 0)
                    seen.insert(static_cast<long>(pid));
            }
            Sleep(10);
        }
    });
    run();
    done = true;
    // `seen` belongs to the watcher until this join; reading it earlier would be a data race.
    watcher.join();
    return {seen.begin(), seen.end()};
}

// A process handle is signalled when the process ends, so one wait replaces polling. An id that
// cannot be opened counts as gone, and a wait of 0 just asks for the present state.
bool process_gone(long pid, int wait_ms)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return true;
    const bool ended = WaitForSingleObject(process, static_cast<DWORD>(wait_ms)) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

int child_process_count()
{
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    for (const auto& [pid, parent] : list_processes(nullptr)) {
        if (parent == self)
            ++count;
    }
    return count;
}

namespace {

// The system-wide handle table, for systems whose GetProcessHandleCount answers 0 (Wine).
struct handle_entry_t {
    // The system fills these entries in, so the order and width of the fields must stay as they
    // are, unused ones included.
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle_value;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG handle_attributes;
    ULONG reserved;
};
struct handle_table_t {
    ULONG_PTR count;
    ULONG_PTR reserved;
    // Stands for `count` entries that follow one another in the buffer; the declared size of 1
    // only marks where they begin.
    handle_entry_t handles[1];
};
constexpr ULONG SYSTEM_EXTENDED_HANDLE_INFORMATION = 64;
constexpr LONG STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);

// Counts the entries of the whole system's table that carry this process's id. Returns -1 when the
// function is not found or the query fails.
long handles_in_system_table()
{
    using query_fn = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    // ntdll is loaded in every Windows process, so its handle needs neither loading nor releasing.
    const auto query = reinterpret_cast<query_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr)
        return -1;
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        ULONG needed = 0;
        const LONG status = query(SYSTEM_EXTENDED_HANDLE_INFORMATION, buf.data(), static_cast<ULONG>(buf.size()), &needed);
        // This status is negative as a signed number, so it must be tested before the general
        // failure check below, or a short buffer would end the query.
        if (status == STATUS_INFO_LENGTH_MISMATCH) {
            // The table can grow between two calls, hence the spare 4096 bytes. With 65536 bytes
            // tried and 200000 needed, the next size is the larger of 131072 and 204096.
            buf.resize(std::max<size_t>(buf.size() * 2, needed + 4096));
            continue;
        }
        if (status < 0)
            return -1;
        break;
    }
    const auto* table = reinterpret_cast<const handle_table_t*>(buf.data());
    const ULONG_PTR self = GetCurrentProcessId();
    long count = 0;
    for (ULONG_PTR i = 0; i < table->count; ++i) {
        if (table->handles[i].process_id == self)
            ++count;
    }
    return count;
}

} // namespace

long open_handle_count()
{
    DWORD count = 0;
    // A count of 0 is treated like a failed call and leads to the table.
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0)
        return static_cast<long>(count);
    return handles_in_system_table();
}

test_pipe_t open_inheritable_pipe()
{
    SECURITY_ATTRIBUTES security = {};
    security.nLength = sizeof(security);
    // Makes both ends inheritable; a child still receives them only if it is created with handle
    // inheritance on.
    security.bInheritHandle = TRUE;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &security, 0))
        return {-1, -1};
    return {reinterpret_cast<long long>(read_end), reinterpret_cast<long long>(write_end)};
}

void close_write_end(test_pipe_t* pipe)
{
    CloseHandle(reinterpret_cast<HANDLE>(pipe->write_end));
    pipe->write_end = -1;
}

long long read_until_broken(test_pipe_t* pipe)
{
    const auto started = std::chrono::steady_clock::now();
    char buf[256];
    DWORD got = 0;
    // ReadFile fails once the last write handle, in whatever process, is closed and the pipe is
    // empty. The data itself is dropped, as only the time matters.
    while (ReadFile(reinterpret_cast<HANDLE>(pipe->read_end), buf, sizeof(buf), &got, nullptr) && got > 0) {
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

void close_read_end(test_pipe_t* pipe)
{
    CloseHandle(reinterpret_cast<HANDLE>(pipe->read_end));
    pipe->read_end = -1;
}
