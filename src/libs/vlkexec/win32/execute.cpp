#include "vlkexec/execute.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vlkcommon/alloc.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/win32/wide.h"
#include "vlkcommon/win32/win_handles.h"
#include "vlkexec/execute_common.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"

struct execute_pipe_t {
    HANDLE handle;
};

execute_pipe_state_t execute_wait_readable(execute_pipe_t* pipe, int64_t ms)
{
    // An anonymous pipe cannot be waited on, so it is looked at every EXECUTE_POLL_MS.
    const int64_t until = execute_clock_ms() + ms;
    for (;;) {
        DWORD available = 0;
        // Fails with ERROR_BROKEN_PIPE once the command and all it started have closed it.
        if (!PeekNamedPipe(pipe->handle, nullptr, 0, nullptr, &available, nullptr))
            return execute_pipe_state_t::ENDED;
        if (available > 0)
            return execute_pipe_state_t::READABLE;
        const int64_t left = until - execute_clock_ms();
        if (left <= 0)
            return execute_pipe_state_t::QUIET;
        Sleep(static_cast<DWORD>(std::min<int64_t>(left, EXECUTE_POLL_MS)));
    }
}

int64_t execute_read_some(execute_pipe_t* pipe, char* buf, size_t size)
{
    DWORD available = 0;
    if (!PeekNamedPipe(pipe->handle, nullptr, 0, nullptr, &available, nullptr))
        return -1;
    // No more than is waiting, so that the read returns at once.
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(available, size));
    DWORD got = 0;
    if (wanted == 0)
        return 0;
    if (!ReadFile(pipe->handle, buf, wanted, &got, nullptr))
        return -1;
    return got;
}

namespace {

// A process-thread attribute list that names the only handles a child may inherit.
struct handle_list_t {
    std::vector<unsigned char> storage;
    std::vector<HANDLE> handles;
    bool initialised = false;

    handle_list_t() = default;
    handle_list_t(const handle_list_t&) = delete;
    handle_list_t& operator=(const handle_list_t&) = delete;
    ~handle_list_t()
    {
        if (initialised)
            DeleteProcThreadAttributeList(list());
    }

    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data()); }

    // FALSE with the system error set when the list cannot be built.
    BOOL build()
    {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0)
            return FALSE;
        storage.resize(size);
        if (!InitializeProcThreadAttributeList(list(), 1, 0, &size))
            return FALSE;
        initialised = true;
        // The handle array must stay where it is until the process has been created.
        return UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                         handles.size() * sizeof(HANDLE), nullptr, nullptr);
    }
};

std::string command_line_of(const char* command)
{
    std::string line = "cmd /C \"";
    line += command;
    line += '"';
    return line;
}

// The command processor by its full path: by name alone Windows would look for cmd.exe in the
// agent's folder and the current folder before the system folder, and run whatever was put there.
// Empty (with the system error set) when the system folder is not known.
std::wstring command_processor()
{
    wchar_t folder[MAX_PATH];
    const UINT size = GetSystemDirectoryW(folder, MAX_PATH);
    if (size == 0 || size >= MAX_PATH)
        return {};
    return std::wstring(folder, size) + L"\\cmd.exe";
}

// Starts the command processor. A start can fail for a moment with ERROR_INTERNAL_ERROR while
// the system is short of resources (seen under load on Wine); a second try starts it.
BOOL create_command_process(const std::wstring& processor, std::wstring* command_line, BOOL inherit, DWORD flags,
                            STARTUPINFOW* startup, PROCESS_INFORMATION* process)
{
    constexpr int START_ATTEMPTS = 3;
    for (int attempt = 1;; attempt++) {
        if (CreateProcessW(processor.c_str(), command_line->data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                           startup, process))
            return TRUE;
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == START_ATTEMPTS)
            return FALSE;
        Sleep(50);
    }
}

// An inheritable copy of the agent's standard input for the child, or null when it has none.
unique_kernel_handle_t inheritable_stdin()
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE)
        return {};
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return {};
    return unique_kernel_handle_t(copy);
}


} // namespace

int execute_run(const char* command, char* out, char* error_buf, size_t error_size, int timeout)
{
    SECURITY_ATTRIBUTES security = {};
    security.nLength = sizeof(security);
    security.bInheritHandle = TRUE;
    unique_kernel_handle_t pipe_read;
    unique_kernel_handle_t pipe_write;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    const BOOL created = CreatePipe(&read_end, &write_end, &security, EXECUTE_PIPE_SIZE);
    pipe_read.reset(read_end);
    pipe_write.reset(write_end);
    if (!created || !SetHandleInformation(pipe_read.get(), HANDLE_FLAG_INHERIT, 0)) {
        execute_error(error_buf, error_size, "unable to create a pipe: %s", system_error_text(GetLastError()));
        return FAIL;
    }

    unique_kernel_handle_t job(CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        execute_error(error_buf, error_size, "unable to create a job: %s", system_error_text(GetLastError()));
        return FAIL;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    if (!QueryInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits), nullptr)) {
        execute_error(error_buf, error_size, "unable to query job info: %s", system_error_text(GetLastError()));
        return FAIL;
    }
    // Nothing the command starts may leave the job, so ending the job ends them all.
    limits.BasicLimitInformation.LimitFlags &= ~static_cast<DWORD>(JOB_OBJECT_LIMIT_BREAKAWAY_OK |
                                                                     JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK);
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        execute_error(error_buf, error_size, "unable to set job info: %s", system_error_text(GetLastError()));
        return FAIL;
    }

    const std::string command_line = command_line_of(command);
    std::wstring wide_line = to_wide(command_line);
    const std::wstring processor = command_processor();

    // Only the pipe's write end and standard input reach the child: an inherited write end
    // of another command's pipe would keep that command's reading open until this one ends.
    unique_kernel_handle_t child_stdin = inheritable_stdin();
    handle_list_t inherit;
    inherit.handles.push_back(pipe_write.get());
    if (child_stdin)
        inherit.handles.push_back(child_stdin.get());

    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_stdin.get();
    startup.StartupInfo.hStdOutput = pipe_write.get();
    startup.StartupInfo.hStdError = pipe_write.get();
    PROCESS_INFORMATION process = {};
    const bool listed = inherit.build();
    startup.lpAttributeList = inherit.list();
    if (!listed || processor.empty() ||
        !create_command_process(processor, &wide_line, TRUE, CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                &startup.StartupInfo, &process)) {
        execute_error(error_buf, error_size, "unable to create process [%s]: %s", command_line.c_str(),
                      system_error_text(GetLastError()));
        return FAIL;
    }
    unique_kernel_handle_t process_handle(process.hProcess);
    unique_kernel_handle_t thread_handle(process.hThread);
    // Only the child's copy may keep the pipe open, or reading would never see its end.
    pipe_write.reset();
    child_stdin.reset();

    int ret = SUCCEED;
    if (!AssignProcessToJobObject(job.get(), process.hProcess)) {
        execute_error(error_buf, error_size, "unable to assign process [%s] to a job: %s", command_line.c_str(),
                      system_error_text(GetLastError()));
        if (!TerminateProcess(process.hProcess, 0)) {
            vlk_log(LOGLVL_ERROR, "failed to terminate [%s]: %s", command_line.c_str(),
                    system_error_text(GetLastError()));
        }
        ret = FAIL;
    } else if (ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
        execute_error(error_buf, error_size, "unable to resume the main thread of [%s]: %s", command_line.c_str(),
                      system_error_text(GetLastError()));
        ret = FAIL;
    }

    if (ret == SUCCEED) {
        const int64_t deadline = execute_clock_ms() + static_cast<int64_t>(timeout) * 1000;
        execute_pipe_t pipe = {pipe_read.get()};
        ret = execute_read_output(&pipe, out, deadline);
        if (ret == SUCCEED) {
            const int64_t left = std::max<int64_t>(0, deadline - execute_clock_ms());
            if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(left)) != WAIT_OBJECT_0)
                ret = TIMEOUT_ERROR;
        }
    }

    process_handle.reset();
    thread_handle.reset();
    // Ends whatever the command started and is still running, in time or not.
    if (!TerminateJobObject(job.get(), 0))
        vlk_log(LOGLVL_ERROR, "failed to terminate job [%s]: %s", command_line.c_str(), system_error_text(GetLastError()));
    return ret;
}

int vlk_execute_nowait(const char* command)
{
    const std::string command_line = command_line_of(command);
    vlk_log(LOGLVL_DEBUG, "%s(): executing [%s]", "vlk_execute_nowait", command_line.c_str());
    std::wstring wide_line = to_wide(command_line);
    const std::wstring processor = command_processor();

    STARTUPINFOW startup = {};
    GetStartupInfoW(&startup);
    // No handle is inherited, so the agent's own standard handles and C runtime descriptors
    // would be meaningless numbers in the child.
    startup.dwFlags &= ~static_cast<DWORD>(STARTF_USESTDHANDLES);
    startup.hStdInput = nullptr;
    startup.hStdOutput = nullptr;
    startup.hStdError = nullptr;
    startup.lpReserved = nullptr;
    startup.cbReserved2 = 0;
    startup.lpReserved2 = nullptr;
    PROCESS_INFORMATION process = {};
    if (processor.empty() || !create_command_process(processor, &wide_line, FALSE, 0, &startup, &process)) {
        vlk_log(LOGLVL_WARNING, "failed to create process for [%s]: %s", command_line.c_str(),
                system_error_text(GetLastError()));
        return FAIL;
    }
    // Not kept: the command outlives the call.
    unique_kernel_handle_t(process.hProcess).reset();
    unique_kernel_handle_t(process.hThread).reset();
    return SUCCEED;
}
