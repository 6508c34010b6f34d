#include "vlkexec/execute.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vlkcommon/alloc.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/utf16.h"
#include "vlkexec/execute_common.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"

namespace {

// One kernel handle, closed when the owner goes.
struct owned_handle_t {
    HANDLE value = nullptr;

    owned_handle_t() = default;
    explicit owned_handle_t(HANDLE h) : value(h) {}
    owned_handle_t(const owned_handle_t&) = delete;
    owned_handle_t& operator=(const owned_handle_t&) = delete;
    owned_handle_t(owned_handle_t&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
    owned_handle_t& operator=(owned_handle_t&& other) noexcept
    {
        if (this != &other) {
            close();
            value = std::exchange(other.value, nullptr);
        }
        return *this;
    }
    ~owned_handle_t() { close(); }

    void close()
    {
        if (value != nullptr && value != INVALID_HANDLE_VALUE)
            CloseHandle(value);
        value = nullptr;
    }
};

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

std::wstring wide_of(const std::string& text)
{
    const std::u16string wide = utf8_to_utf16(text.c_str());
    return std::wstring(wide.begin(), wide.end());
}

// An inheritable copy of the agent's standard input for the child, or null when it has none.
owned_handle_t inheritable_stdin()
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE)
        return {};
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return {};
    return owned_handle_t(copy);
}

// Reads what the command writes until every writer has closed the pipe, the buffer is full
// or the command has been silent past the time limit (*ret = TIMEOUT_ERROR); the text is
// terminated either way.
void read_output(HANDLE pipe, char* out, int64_t started, int64_t limit_ms, int* ret)
{
    size_t offset = 0;
    while (offset < EXECUTE_MAX_OUTPUT_LEN) {
        DWORD available = 0;
        // Fails with ERROR_BROKEN_PIPE once the command and all it started have closed it.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            break;
        if (available > 0) {
            const DWORD wanted = static_cast<DWORD>(std::min<size_t>(available, EXECUTE_MAX_OUTPUT_LEN - offset));
            DWORD got = 0;
            if (!ReadFile(pipe, out + offset, wanted, &got, nullptr))
                break;
            offset += got;
            continue;
        }
        if (execute_clock_ms() - started >= limit_ms) {
            *ret = TIMEOUT_ERROR;
            break;
        }
        Sleep(EXECUTE_POLL_MS);
    }
    out[offset] = '\0';
}

int run_in_job(const char* command, char* out, char* error_buf, size_t error_size, int timeout)
{
    SECURITY_ATTRIBUTES security = {};
    security.nLength = sizeof(security);
    security.bInheritHandle = TRUE;
    owned_handle_t pipe_read;
    owned_handle_t pipe_write;
    if (!CreatePipe(&pipe_read.value, &pipe_write.value, &security, EXECUTE_PIPE_SIZE) ||
        !SetHandleInformation(pipe_read.value, HANDLE_FLAG_INHERIT, 0)) {
        execute_error(error_buf, error_size, "unable to create a pipe: %s", system_error_text(GetLastError()));
        return FAIL;
    }

    owned_handle_t job(CreateJobObjectW(nullptr, nullptr));
    if (job.value == nullptr) {
        execute_error(error_buf, error_size, "unable to create a job: %s", system_error_text(GetLastError()));
        return FAIL;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    if (!QueryInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits, sizeof(limits), nullptr)) {
        execute_error(error_buf, error_size, "unable to query job info: %s", system_error_text(GetLastError()));
        return FAIL;
    }
    // Nothing the command starts may leave the job, so ending the job ends them all.
    limits.BasicLimitInformation.LimitFlags &= ~static_cast<DWORD>(JOB_OBJECT_LIMIT_BREAKAWAY_OK |
                                                                     JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK);
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        execute_error(error_buf, error_size, "unable to set job info: %s", system_error_text(GetLastError()));
        return FAIL;
    }

    const std::string command_line = command_line_of(command);
    std::wstring wide_line = wide_of(command_line);

    // Only the pipe's write end and standard input reach the child: an inherited write end
    // of another command's pipe would keep that command's reading open until this one ends.
    owned_handle_t child_stdin = inheritable_stdin();
    handle_list_t inherit;
    inherit.handles.push_back(pipe_write.value);
    if (child_stdin.value != nullptr)
        inherit.handles.push_back(child_stdin.value);

    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_stdin.value;
    startup.StartupInfo.hStdOutput = pipe_write.value;
    startup.StartupInfo.hStdError = pipe_write.value;
    PROCESS_INFORMATION process = {};
    const bool listed = inherit.build();
    startup.lpAttributeList = inherit.list();
    if (!listed ||
        !CreateProcessW(nullptr, wide_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &process)) {
        execute_error(error_buf, error_size, "unable to create process [%s]: %s", command_line.c_str(),
                      system_error_text(GetLastError()));
        return FAIL;
    }
    owned_handle_t process_handle(process.hProcess);
    owned_handle_t thread_handle(process.hThread);
    // Only the child's copy may keep the pipe open, or reading would never see its end.
    pipe_write.close();
    child_stdin.close();

    int ret = SUCCEED;
    if (!AssignProcessToJobObject(job.value, process.hProcess)) {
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
        const int64_t limit_ms = static_cast<int64_t>(timeout) * 1000;
        const int64_t started = execute_clock_ms();
        read_output(pipe_read.value, out, started, limit_ms, &ret);
        if (ret == SUCCEED) {
            const int64_t left = std::max<int64_t>(0, limit_ms - (execute_clock_ms() - started));
            if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(left)) != WAIT_OBJECT_0)
                ret = TIMEOUT_ERROR;
        }
    }

    process_handle.close();
    thread_handle.close();
    // Ends whatever the command started and is still running, in time or not.
    if (!TerminateJobObject(job.value, 0))
        vlk_log(LOGLVL_ERROR, "failed to terminate job [%s]: %s", command_line.c_str(), system_error_text(GetLastError()));
    return ret;
}

} // namespace

int vlk_execute_wait(const char* command, char** output, char* error_buf, size_t error_size, int timeout)
{
    vlk_log(LOGLVL_DEBUG, "In %s() command:'%s'", __func__, command);
    if (error_size > 0)
        error_buf[0] = '\0';
    *output = static_cast<char*>(vlk_realloc(*output, EXECUTE_OUTPUT_SIZE));
    (*output)[0] = '\0';
    const int ret = run_in_job(command, *output, error_buf, error_size, timeout);
    return execute_finish(ret, output, error_buf, error_size);
}

int vlk_execute_nowait(const char* command)
{
    const std::string command_line = command_line_of(command);
    vlk_log(LOGLVL_DEBUG, "%s(): executing [%s]", "vlk_execute_nowait", command_line.c_str());
    std::wstring wide_line = wide_of(command_line);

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
    if (!CreateProcessW(nullptr, wide_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        vlk_log(LOGLVL_WARNING, "failed to create process for [%s]: %s", command_line.c_str(),
                system_error_text(GetLastError()));
        return FAIL;
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return SUCCEED;
}
