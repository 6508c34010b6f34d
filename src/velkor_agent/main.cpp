/*
 * Turns the program's arguments into a null-terminated UTF-8 argv and hands it to run_agent_entry,
 * which ends the process itself.
 */
#include <string>
#include <vector>

#include "velkor_agent/platform_names.h"
#include "velkor_agent/run_modes.h"

int main(int argc, char** argv)
{
    // Everything after this point reads the arguments as UTF-8.
    std::vector<std::string> arguments = command_line_arguments(argc, argv);
    // These pointers go into arguments, which must stay unchanged while they are used.
    std::vector<char*> utf8_argv;
    for (std::string& argument : arguments)
        utf8_argv.push_back(argument.data());
    utf8_argv.push_back(nullptr);
    run_agent_entry(static_cast<int>(arguments.size()), utf8_argv.data());
}
