#include "velkor_agent/service.h"

#include "velkor_agent/agent_run.h"
#include "vlkcommon/console.h"

// Linux has no service control manager: a systemd unit runs the agent instead, so the four
// management commands refuse with a message that names the platform.

namespace {

int report_not_available(const char* operation)
{
    console_error("ERROR: cannot %s service [%s]: Windows service management is not available on Linux",
                  operation, service_name);
    return -1;
}

}  // namespace

int install_agent_service(const char* path, bool multiple_agents)
{
    (void)path;
    (void)multiple_agents;
    return report_not_available("install");
}

int remove_agent_service()
{
    return report_not_available("remove");
}

int start_agent_service()
{
    return report_not_available("start");
}

int stop_agent_service()
{
    return report_not_available("stop");
}

void run_service_dispatcher()
{
    // No service control manager to connect to: the agent runs in the foreground, the way
    // a supervisor such as systemd expects it, and logs to LogFile or syslog.
    run_agent();
}
