#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The parts of the service shell that do not talk to Windows: the status records the agent
// reports, what a control code does, and the texts written into the service database and the
// registry. The win32 wrapper makes the calls; these functions decide what goes into them.

// Service types, states, controls and limits, numbered as Windows numbers them.
constexpr unsigned long SVC_WIN32_OWN_PROCESS = 0x10;
constexpr unsigned long SVC_STOPPED = 1;
constexpr unsigned long SVC_START_PENDING = 2;
constexpr unsigned long SVC_STOP_PENDING = 3;
constexpr unsigned long SVC_RUNNING = 4;
constexpr unsigned long SVC_CONTROL_STOP = 1;
constexpr unsigned long SVC_CONTROL_SHUTDOWN = 5;
// SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
constexpr unsigned long SVC_ACCEPTED_CONTROLS = 5;
constexpr unsigned long SVC_START_WAIT_HINT_MS = 2000;
constexpr unsigned long SVC_STOP_WAIT_HINT_MS = 4000;
// How long the control handler gives the woken workers before it reports "stopped".
constexpr unsigned SVC_STOP_DELAY_MS = 1000;

// Windows' own error numbers the commands tell apart.
constexpr unsigned long SVC_ERROR_FILENAME_EXCED_RANGE = 206;
constexpr unsigned long SVC_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr unsigned long SVC_ERROR_SERVICE_EXISTS = 1073;

// Path and command-line buffers of the installer, in UTF-16 units with the terminator.
constexpr std::size_t SVC_PATH_BUFFER = 260;
constexpr std::size_t SVC_COMMAND_LINE_BUFFER = 520;
constexpr std::size_t SVC_EVENT_KEY_BUFFER = 256;

constexpr const char* AGENT_SERVICE_DESCRIPTION = "Provides system monitoring";
constexpr const char* CONSOLE_ATTENTION_LINE =
    "\n\n\t!!!ATTENTION!!! Velkor Agent started as a console application. !!!ATTENTION!!!\n";
constexpr const char* EVENT_SOURCE_KEY_PREFIX = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\";
// Error, warning and information events.
constexpr unsigned long EVENT_SOURCE_TYPES_SUPPORTED = 7;

// What the service manager does when the agent's process ends without reporting "stopped":
// it starts it again after a minute, twice, and then leaves it; the count of failures starts
// again after a day without one. Types numbered as Windows numbers them (SC_ACTION_TYPE).
constexpr unsigned long SVC_ACTION_NONE = 0;
constexpr unsigned long SVC_ACTION_RESTART = 1;
constexpr unsigned long SVC_FAILURE_RESET_PERIOD_S = 86400;
constexpr unsigned long SVC_RESTART_DELAY_MS = 60000;

struct service_failure_action_t {
    unsigned long type = SVC_ACTION_NONE;
    unsigned long delay_ms = 0;
};

// SERVICE_FAILURE_ACTIONS without a reboot message or a command: the first, second and every
// later failure.
struct service_failure_actions_t {
    unsigned long reset_period_s = 0;
    std::array<service_failure_action_t, 3> actions;
};

// The failure actions -i gives the agent's service.
service_failure_actions_t agent_failure_actions();

// SERVICE_STATUS field by field.
struct service_status_t {
    unsigned long service_type = SVC_WIN32_OWN_PROCESS;
    unsigned long current_state = SVC_RUNNING;
    unsigned long controls_accepted = SVC_ACCEPTED_CONTROLS;
    unsigned long win32_exit_code = 0;
    unsigned long service_exit_code = 0;
    unsigned long check_point = 0;
    unsigned long wait_hint = 0;
};

// The reports of a service start, in order: start pending with its wait hint, then running at
// once (the agent's own start-up is not awaited).
std::array<service_status_t, 2> service_start_statuses();

// What the control handler does with one control code. Stop and shutdown log the request,
// report stop-pending through `report`, request the agent's stop (`request_stop`, which
// wakes the workers), give them `pause_ms` and return the stopped status; any other code
// returns the running status. The caller reports the returned status.
service_status_t handle_service_control(unsigned long control, void (*request_stop)(),
                                        void (*report)(const service_status_t& status),
                                        void (*pause_ms)(unsigned milliseconds));

// A full path for the service's program: ".exe" is added when the path has none anywhere
// (case-sensitive), so "C:\agent\velkor_agentd" names the file Windows will start.
std::u16string complete_exe_suffix(std::u16string_view full_path);

// The command line the service is started with: both paths quoted, so a blank in a folder name
// cannot make Windows start a different program, "--multiple-agents " before "--config" when
// set. No configuration path gives the quoted program alone. None when the line would not fit
// SVC_COMMAND_LINE_BUFFER: a cut line would start the agent with a different configuration.
std::optional<std::u16string> make_service_command_line(std::u16string_view program_path,
                                                        const std::u16string* config_path, bool multiple_agents);

// HKEY_LOCAL_MACHINE subkey of the event source; none when it does not fit SVC_EVENT_KEY_BUFFER.
std::optional<std::u16string> event_source_key(const char* source_name);
