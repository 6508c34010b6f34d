/*
 * Starts this executable again with a gtest filter and one extra environment variable, and passes
 * the process handle as an integer to the call that waits for the child, reads its exit code and
 * closes the handle.
 */
#include "../test_process.h"

#include <windows.h>

#include <string>

namespace {

std::wstring widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

} // namespace

long long start_self(const std::string& test_filter, const std::string& env_name, const std::string& env_value)
{
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0)
        return -1;
    // The child inherits this process's environment.
    SetEnvironmentVariableW(widen(env_name).c_str(), widen(env_value).c_str());
    // The quotes keep a path with spaces in one argument; the string is not const because
    // CreateProcessW may write to the command line.
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=" + widen(test_filter);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
    // The child got its copy at creation; null deletes the variable here, so later children start
    // without it.
    SetEnvironmentVariableW(widen(env_name).c_str(), nullptr);
    if (!started)
        return -1;
    CloseHandle(info.hThread);
    return reinterpret_cast<long long>(info.hProcess);
}

int wait_self(long long child)
{
    if (child == -1)
        return -1;
    HANDLE process = reinterpret_cast<HANDLE>(child);
    DWORD code = 0;
    const bool ok = WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
    CloseHandle(process);
    // An exit(-1) arrives as 0xFFFFFFFF, and the cast turns it back into -1.
    return ok ? static_cast<int>(code) : -1;
}

int exit_code_minus_one()
{
    return -1;
}
