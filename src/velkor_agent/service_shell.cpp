#include "velkor_agent/service_shell.h"

#include "vlkcommon/utf16.h"
#include "vlkcommon/version.h"
#include "vlklog/log.h"

// The order matters: the pending status with its wait hint comes first, then running.
std::array<service_status_t, 2> service_start_statuses()
{
    service_status_t pending;
    pending.current_state = SVC_START_PENDING;
    pending.wait_hint = SVC_START_WAIT_HINT_MS;
    service_status_t running;
    running.current_state = SVC_RUNNING;
    return {pending, running};
}

service_status_t handle_service_control(unsigned long control, void (*request_stop)(),
                                        void (*report)(const service_status_t& status),
                                        void (*pause_ms)(unsigned milliseconds))
{
    // An interrogation or any control we do not accept is answered with "running".
    service_status_t status;
    if (control != SVC_CONTROL_STOP && control != SVC_CONTROL_SHUTDOWN)
        return status;

    vlk_log(LOGLVL_ALWAYS, "Velkor Agent shutdown requested");
    status.current_state = SVC_STOP_PENDING;
    status.wait_hint = SVC_STOP_WAIT_HINT_MS;
    // The pending status goes out before the stop request and the pause, so the wait hint is known
    // while the workers finish. The final stopped status is returned to the caller, not passed to
    // report.
    report(status);

    request_stop();
    // The woken workers finish what they are doing; the dispatcher's thread gives them a moment.
    pause_ms(SVC_STOP_DELAY_MS);

    status.current_state = SVC_STOPPED;
    status.wait_hint = 0;
    status.check_point = 0;
    status.win32_exit_code = 0;
    vlk_log(LOGLVL_ALWAYS, "Velkor Agent stopped. Velkor %s (revision %s).", VLK_VERSION, VLK_REVISION);
    return status;
}

service_failure_actions_t agent_failure_actions()
{
    service_failure_actions_t failure;
    failure.reset_period_s = SVC_FAILURE_RESET_PERIOD_S;
    failure.actions[0] = {SVC_ACTION_RESTART, SVC_RESTART_DELAY_MS};
    failure.actions[1] = {SVC_ACTION_RESTART, SVC_RESTART_DELAY_MS};
    failure.actions[2] = {SVC_ACTION_NONE, 0};
    return failure;
}

std::u16string complete_exe_suffix(std::u16string_view full_path)
{
    std::u16string path(full_path);
    if (path.find(u".exe") == std::u16string::npos)
        path += u".exe";
    return path;
}

std::optional<std::u16string> make_service_command_line(std::u16string_view program_path,
                                                        const std::u16string* config_path, bool multiple_agents)
{
    // Quotes keep a path with spaces in one argument, as in "C:\my dir\a.exe" --config "C:\my
    // dir\a.conf". Without a configuration path the line is the quoted program alone.
    std::u16string line = u"\"";
    line += program_path;
    line += u"\"";
    if (config_path != nullptr) {
        line += u" ";
        if (multiple_agents)
            line += u"--multiple-agents ";
        line += u"--config \"";
        line += *config_path;
        line += u"\"";
    }
    // A length equal to the limit is refused as well, which leaves room for a terminating null.
    if (line.size() >= SVC_COMMAND_LINE_BUFFER)
        return std::nullopt;
    return line;
}

std::optional<std::u16string> event_source_key(const char* source_name)
{
    std::u16string key = utf8_to_utf16(EVENT_SOURCE_KEY_PREFIX);
    key += utf8_to_utf16(source_name);
    if (key.size() >= SVC_EVENT_KEY_BUFFER)
        return std::nullopt;
    return key;
}
