#include "velkor_agent/service.h"

#include <cstdlib>

#include "vlkcommon/console.h"

// Temporary: the service shell and the management commands are not written yet. Each command
// says so plainly and fails, so nobody mistakes a no-op for an installed or stopped service.

namespace {

int report_not_built(const char* operation)
{
    console_error("ERROR: cannot %s service [%s]: the Windows service functions are not built yet", operation,
                  service_name);
    return -1;
}

}  // namespace

int install_agent_service(const char* path, bool multiple_agents)
{
    (void)path;
    (void)multiple_agents;
    return report_not_built("install");
}

int remove_agent_service()
{
    return report_not_built("remove");
}

int start_agent_service()
{
    return report_not_built("start");
}

int stop_agent_service()
{
    return report_not_built("stop");
}

void run_service_dispatcher()
{
    console_error("running the agent is not built yet");
    std::exit(1);
}
