#pragma once

#include <string>

// What the command line asked for. Decided once, before the configuration is read.
constexpr int RUN_MODE_SERVICE = 0;
constexpr int RUN_MODE_PRINT = 1;
constexpr int RUN_MODE_TEST = 2;
constexpr int RUN_MODE_USAGE = 3;
constexpr int RUN_MODE_INSTALL = 4;
constexpr int RUN_MODE_UNINSTALL = 5;
constexpr int RUN_MODE_START = 6;
constexpr int RUN_MODE_STOP = 7;

// Base of the service and event-source names; -m adds the host name in brackets.
constexpr const char* AGENT_SERVICE_BASE_NAME = "Velkor Agent";

struct command_line_t {
    int run_mode = RUN_MODE_SERVICE;
    bool multiple_agents = false;
    std::string config_file;  // from -c, else the platform default
    std::string test_key;     // from -t
};

// Parses the options into `cmd`. -h and -V print their text and end the process with status -1
// on the spot, so nothing after them is looked at. Operands are ignored.
void parse_command_line(int argc, char** argv, command_line_t* cmd);

// Names the service and the event source "Velkor Agent [<host>]", cut to fit their buffers.
void apply_multiple_agents_names(const char* hostname);

// The entry function: parses the command line, builds the item registry and runs the chosen
// mode. Every mode ends the process itself.
[[noreturn]] void run_agent_entry(int argc, char** argv);

// main's arguments as UTF-8 (on Windows read again as wide text), then run_agent_entry.
[[noreturn]] void run_agent_main(int argc, char** argv);
