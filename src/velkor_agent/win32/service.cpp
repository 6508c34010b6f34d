/*
 * Connects the agent to the Windows service manager, both as a running service and as the commands
 * that install, remove, start and stop it. In service mode the dispatcher calls
 * agent_service_main, which registers the control handler, reports the start statuses and runs the
 * agent, while later controls reach agent_control_handler on another thread. Both report through
 * the shared status_handle, which must be set before the first report. The commands open the
 * manager first and then the service with just the right they need, print the outcome and return 0
 * or -1.
 */
#include <windows.h>

#include <cstring>
#include <string>
#include <tuple>

#include "velkor_agent/agent_run.h"
#include "velkor_agent/agent_settings.h"
#include "velkor_agent/service.h"
#include "velkor_agent/service_shell.h"
#include "vlkcommon/console.h"
#include "vlkcommon/utf16.h"
#include "vlkcommon/win32/wide.h"
#include "vlkcommon/win32/win_handles.h"
#include "vlklog/error_text.h"

// The SVC_ values go into Win32 structures and comparisons without translation, so a value that
// differs from its Windows counterpart must stop the build.
static_assert(SVC_WIN32_OWN_PROCESS == SERVICE_WIN32_OWN_PROCESS);
static_assert(SVC_STOPPED == SERVICE_STOPPED && SVC_START_PENDING == SERVICE_START_PENDING);
static_assert(SVC_STOP_PENDING == SERVICE_STOP_PENDING && SVC_RUNNING == SERVICE_RUNNING);
static_assert(SVC_CONTROL_STOP == SERVICE_CONTROL_STOP && SVC_CONTROL_SHUTDOWN == SERVICE_CONTROL_SHUTDOWN);
static_assert(SVC_ACCEPTED_CONTROLS == (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
static_assert(SVC_ERROR_FILENAME_EXCED_RANGE == ERROR_FILENAME_EXCED_RANGE);
static_assert(SVC_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
static_assert(SVC_ERROR_SERVICE_EXISTS == ERROR_SERVICE_EXISTS);
static_assert(SVC_ACTION_NONE == SC_ACTION_NONE && SVC_ACTION_RESTART == SC_ACTION_RESTART);

namespace {

// The one status handle of the process; SERVICE_STATUS_HANDLE is not closed.
SERVICE_STATUS_HANDLE status_handle = nullptr;

// Copies the portable status field by field and sends it. It is also passed to
// handle_service_control as a callback, so a report can go out while a control is still being
// handled.
void report_status(const service_status_t& status)
{
    SERVICE_STATUS s{};
    s.dwServiceType = status.service_type;
    s.dwCurrentState = status.current_state;
    s.dwControlsAccepted = status.controls_accepted;
    s.dwWin32ExitCode = status.win32_exit_code;
    s.dwServiceSpecificExitCode = status.service_exit_code;
    s.dwCheckPoint = status.check_point;
    s.dwWaitHint = status.wait_hint;
    SetServiceStatus(status_handle, &s);
}

// A plain function around Sleep, whose calling convention differs on 32-bit Windows and would not
// fit an ordinary function pointer.
void pause_ms(unsigned milliseconds)
{
    Sleep(milliseconds);
}

void WINAPI agent_control_handler(DWORD control)
{
    // The hold spans the whole handling, including the final report: it is released only after the
    // status returned by handle_service_control has been sent.
    hold_agent_exit();
    report_status(handle_service_control(control, request_agent_stop, report_status, pause_ms));
    release_agent_exit();
}

void WINAPI agent_service_main(DWORD argc, LPWSTR* argv)
{
    (void)argc;
    (void)argv;
    // Registration comes first because SetServiceStatus needs the handle it returns. The agent
    // then runs on this thread, so the function lasts as long as run_agent does.
    status_handle = RegisterServiceCtrlHandlerW(to_wide(service_name).c_str(), agent_control_handler);
    for (const service_status_t& status : service_start_statuses())
        report_status(status);
    run_agent();
}

// GetFullPathNameW of a path in the ANSI code page; none when the result does not fit the
// installer's path buffer (a cut path would name another file).
std::optional<std::u16string> full_path_of(const char* path)
{
    const std::u16string source = acp_to_utf16(path);
    wchar_t buffer[SVC_PATH_BUFFER];
    const DWORD n = GetFullPathNameW(as_wide(source), SVC_PATH_BUFFER, buffer, nullptr);
    // When the path fits, n leaves out the terminator; when it does not, n is the size needed with
    // it. For a buffer of 10, a path of 9 characters gives 9 and passes, and one of 10 gives 11
    // and is refused.
    if (n == 0 || n >= SVC_PATH_BUFFER)
        return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
}

unique_sc_handle_t open_scm_for_write()
{
    // GENERIC_WRITE includes the right to create a service, which installing needs; the other
    // commands share this opener. On failure the reason is printed here, so callers only test the
    // handle.
    unique_sc_handle_t manager(OpenSCManagerW(nullptr, nullptr, GENERIC_WRITE));
    if (!manager)
        console_error("ERROR: cannot connect to Service Manager: %s", system_error_text(GetLastError()));
    return manager;
}

// The access is chosen by the caller, and later calls on the handle fail if it lacks the right
// they need. As with the manager, a failure is already printed when an empty handle comes back.
unique_sc_handle_t open_agent_service(const unique_sc_handle_t& manager, DWORD access)
{
    unique_sc_handle_t service(OpenServiceW(manager.get(), to_wide(service_name).c_str(), access));
    if (!service)
        console_error("ERROR: cannot open service [%s]: %s", service_name, system_error_text(GetLastError()));
    return service;
}

void set_failure_actions(const unique_sc_handle_t& service)
{
    const service_failure_actions_t failure = agent_failure_actions();
    // The array takes its length from the portable list, so the two cannot drift apart. It must
    // stay alive until ChangeServiceConfig2W returns, because info only points to it.
    SC_ACTION actions[std::tuple_size_v<decltype(failure.actions)>];
    for (size_t i = 0; i < failure.actions.size(); i++) {
        actions[i].Type = static_cast<SC_ACTION_TYPE>(failure.actions[i].type);
        actions[i].Delay = failure.actions[i].delay_ms;
    }
    // The zeroed reboot message and command are null pointers, which leave those two settings as
    // they are.
    SERVICE_FAILURE_ACTIONSW info{};
    info.dwResetPeriod = failure.reset_period_s;
    info.cActions = static_cast<DWORD>(failure.actions.size());
    info.lpsaActions = actions;
    if (ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info) == 0)
        console_error("service failure actions update failed: %s", system_error_text(GetLastError()));
}

// The description, and what the service manager does when the agent dies. A restart action
// needs a handle that may start the service.
void set_service_description(const unique_sc_handle_t& manager)
{
    unique_sc_handle_t service = open_agent_service(manager, SERVICE_CHANGE_CONFIG | SERVICE_START);
    if (!service)
        return;
    // lpDescription is not const, so the text needs a writable copy that outlives the call.
    std::wstring description = to_wide(AGENT_SERVICE_DESCRIPTION);
    SERVICE_DESCRIPTIONW info{};
    info.lpDescription = description.data();
    if (ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &info) == 0)
        console_error("service description update failed: %s", system_error_text(GetLastError()));
    // Runs even if the description could not be set; both failures are printed and neither makes
    // the installation fail.
    set_failure_actions(service);
}

// Registers the program itself as the file that holds the event messages. An existing key is
// opened rather than refused, so installing again rewrites its values.
int register_event_source(const char* path)
{
    const std::optional<std::u16string> key_name = event_source_key(event_source_name);
    const std::optional<std::u16string> message_file = full_path_of(path);
    // Either name can be too long for its buffer, and both cases are reported as the same range
    // error before the registry is touched.
    if (!key_name || !message_file) {
        console_error("unable to create registry key: %s", system_error_text(ERROR_FILENAME_EXCED_RANGE));
        return -1;
    }

    unique_hkey_t key;
    const LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, as_wide(*key_name), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_SET_VALUE, nullptr, key.put(), nullptr);
    if (rc != ERROR_SUCCESS) {
        // Registry functions return their error code directly, so GetLastError would not give the
        // reason here.
        console_error("unable to create registry key: %s", system_error_text(static_cast<unsigned long>(rc)));
        return -1;
    }

    const DWORD types = EVENT_SOURCE_TYPES_SUPPORTED;
    RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof(types));
    // The stored size counts the terminating character.
    RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(as_wide(*message_file)),
                   static_cast<DWORD>((message_file->size() + 1) * sizeof(char16_t)));

    console_error("event source [%s] installed successfully", event_source_name);
    return 0;
}

void remove_event_source()
{
    const std::optional<std::u16string> key_name = event_source_key(event_source_name);
    // A key name that does not fit is turned into an error code, so both kinds of failure share
    // one message below.
    const LSTATUS rc = key_name ? RegDeleteKeyW(HKEY_LOCAL_MACHINE, as_wide(*key_name)) : ERROR_FILENAME_EXCED_RANGE;
    if (rc == ERROR_SUCCESS)
        console_error("event source [%s] uninstalled successfully", event_source_name);
    else
        console_error("unable to uninstall event source [%s]: %s", event_source_name,
                      system_error_text(static_cast<unsigned long>(rc)));
}

}  // namespace

int install_agent_service(const char* path, bool multiple_agents)
{
    unique_sc_handle_t manager = open_scm_for_write();
    if (!manager)
        return -1;

    const std::optional<std::u16string> program = full_path_of(path);
    std::optional<std::u16string> config;
    if (!settings.config_file.empty())
        config = full_path_of(settings.config_file.c_str());
    std::optional<std::u16string> command_line;
    // A configured file whose full path does not fit leaves config empty while the setting is not,
    // so no command line is made. Without a configured file, config is empty too, but the command
    // line is built with a null pointer in its place.
    if (program && (config || settings.config_file.empty()))
        command_line = make_service_command_line(complete_exe_suffix(*program), config ? &*config : nullptr,
                                                 multiple_agents);
    if (!command_line) {
        // Installing a cut path or command line would start some other program or configuration.
        console_error("ERROR: cannot create service [%s]: %s", service_name,
                      system_error_text(ERROR_FILENAME_EXCED_RANGE));
        return -1;
    }

    const std::wstring name = to_wide(service_name);
    // The name also serves as the display name. The trailing nulls mean no load group, tag or
    // dependencies, and the LocalSystem account without a password.
    unique_sc_handle_t service(CreateServiceW(manager.get(), name.c_str(), name.c_str(), GENERIC_READ,
                                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                              as_wide(*command_line), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        // Saved at once, since printing may change the last error.
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_EXISTS)
            console_error("ERROR: service [%s] already exists", service_name);
        else
            console_error("ERROR: cannot create service [%s]: %s", service_name, system_error_text(error));
        return -1;
    }

    console_error("service [%s] installed successfully", service_name);
    // This handle has only read access and cannot change the configuration, so it is dropped and
    // set_service_description opens one that can.
    service.reset();
    set_service_description(manager);
    manager.reset();

    // The result is that of the event source alone, so -1 from here comes with the service already
    // installed.
    return register_event_source(path);
}

int remove_agent_service()
{
    unique_sc_handle_t manager = open_scm_for_write();
    if (!manager)
        return -1;
    unique_sc_handle_t service = open_agent_service(manager, DELETE);
    if (!service)
        return -1;

    if (DeleteService(service.get()) == 0) {
        console_error("ERROR: cannot remove service [%s]: %s", service_name, system_error_text(GetLastError()));
        return -1;
    }
    console_error("service [%s] uninstalled successfully", service_name);
    // DeleteService only marks the service; the manager removes it once it is stopped and its last
    // handle is closed, so the handles go before the event source is handled.
    service.reset();
    manager.reset();

    // The service is gone whatever happens to its event source.
    remove_event_source();
    return 0;
}

int start_agent_service()
{
    unique_sc_handle_t manager = open_scm_for_write();
    if (!manager)
        return -1;
    unique_sc_handle_t service = open_agent_service(manager, SERVICE_START);
    if (!service)
        return -1;

    // No arguments are passed, and agent_service_main ignores any it gets.
    if (StartServiceW(service.get(), 0, nullptr) == 0) {
        console_error("ERROR: cannot start service [%s]: %s", service_name, system_error_text(GetLastError()));
        return -1;
    }
    console_error("service [%s] started successfully", service_name);
    return 0;
}

int stop_agent_service()
{
    unique_sc_handle_t manager = open_scm_for_write();
    if (!manager)
        return -1;
    unique_sc_handle_t service = open_agent_service(manager, SERVICE_STOP);
    if (!service)
        return -1;

    // ControlService requires a place for the status, but its content is not used. The control
    // itself arrives at agent_control_handler in the service's own process.
    SERVICE_STATUS status{};
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status) == 0) {
        console_error("ERROR: cannot stop service [%s]: %s", service_name, system_error_text(GetLastError()));
        return -1;
    }
    console_error("service [%s] stopped successfully", service_name);
    return 0;
}

void run_service_dispatcher()
{
    // The table takes a writable string, and both must stay alive while the dispatcher runs. The
    // null entry marks the end of the table.
    std::wstring name = to_wide(service_name);
    SERVICE_TABLE_ENTRYW table[] = {
        {name.data(), agent_service_main},
        {nullptr, nullptr},
    };

    // The call blocks while the service runs and may return once the stopped status is reported,
    // before agent_service_main has finished, hence the wait.
    if (StartServiceCtrlDispatcherW(table) != 0) {
        wait_for_agent_exit();
        return;
    }

    const DWORD error = GetLastError();
    // This error means the service manager did not start the process, as when it is launched from
    // a console, so the agent runs in the foreground instead.
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        console_error("%s", CONSOLE_ATTENTION_LINE);
        run_agent();
    }
    console_error("StartServiceCtrlDispatcher() failed: %s", system_error_text(error));
}
