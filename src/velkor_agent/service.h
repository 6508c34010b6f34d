#pragma once

// The service shell and the service management commands. Every message goes to standard error
// through console_error; the commands return 0 on success and -1 on failure.

// Registers the program as an automatic-start service under service_name, with the
// configuration file of settings.config_file, and registers the event source.
int install_agent_service(const char* path, bool multiple_agents);
int remove_agent_service();
int start_agent_service();
int stop_agent_service();

// Connects to the service control manager, or runs the agent as a console application when
// the program was not started by it. Returns when the run has ended.
void run_service_dispatcher();
