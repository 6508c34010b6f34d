#include "velkor_agent/run_modes.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "velkor_agent/agent_settings.h"
#include "velkor_agent/help_text.h"
#include "velkor_agent/platform_names.h"
#include "velkor_agent/service.h"
#include "velkor_agent/settings.h"
#include "vlkcollect/perf_collector.h"
#include "vlkcommon/alias.h"
#include "vlkcommon/console.h"
#include "vlkcommon/option_parse.h"
#include "velkor_agent/agent_settings.h"
#include "vlkitems/evaluate.h"
#include "vlkhandlers/item_tables.h"
#include "vlkitems/registry.h"

namespace {

// A colon marks a letter that takes an argument, here c and t. The last field of each LONG_OPTIONS
// entry is one of these letters, so both spellings reach the same case in parse_command_line; a
// new option needs an entry in both tables and a case there.
constexpr const char* SHORT_OPTIONS = "c:hVpt:idsxm";

const long_option_t LONG_OPTIONS[] = {
    {"config", OPTION_REQUIRED_ARGUMENT, nullptr, 'c'},
    {"help", OPTION_NO_ARGUMENT, nullptr, 'h'},
    {"version", OPTION_NO_ARGUMENT, nullptr, 'V'},
    {"print", OPTION_NO_ARGUMENT, nullptr, 'p'},
    {"test", OPTION_REQUIRED_ARGUMENT, nullptr, 't'},
    {"install", OPTION_NO_ARGUMENT, nullptr, 'i'},
    {"uninstall", OPTION_NO_ARGUMENT, nullptr, 'd'},
    {"start", OPTION_NO_ARGUMENT, nullptr, 's'},
    {"stop", OPTION_NO_ARGUMENT, nullptr, 'x'},
    {"multiple-agents", OPTION_NO_ARGUMENT, nullptr, 'm'},
    {"", 0, nullptr, 0},
};

// -p and -t print or test items in this process, with a lenient configuration.
[[noreturn]] void run_items_mode(const command_line_t& cmd)
{
    load_agent_settings(true);
    // No collector thread runs here: counters answer by one-shot readings.
    init_perf_collector(false);
    register_perf_counters();
    register_user_parameters();
    register_aliases();
    free_setting_lists();

    if (cmd.run_mode == RUN_MODE_TEST)
        test_item(cmd.test_key.c_str(), PROC_FLAG_ECHO_KEY);
    else
        print_all_items();

    shutdown_perf_collector();
    registry_free();
    alias_list_free();
    // The item results do not decide the status: the lines say what worked.
    std::exit(0);
}

[[noreturn]] void run_service_command(const command_line_t& cmd, const char* invocation_path)
{
    load_agent_settings(false);
    // The lists belong to a running agent; the commands only need the settings.
    free_setting_lists();

    // The names change before the command runs, so with -m and the host name web1 it works on
    // "Velkor Agent [web1]". A host name that is not set counts as empty text.
    if (cmd.multiple_agents)
        apply_multiple_agents_names(settings.hostname ? settings.hostname->c_str() : "");

    int result = -1;
    switch (cmd.run_mode) {
    case RUN_MODE_INSTALL: result = install_agent_service(invocation_path, cmd.multiple_agents); break;
    case RUN_MODE_UNINSTALL: result = remove_agent_service(); break;
    case RUN_MODE_START: result = start_agent_service(); break;
    // Only the four service modes reach this function, so the default is RUN_MODE_STOP. The result
    // becomes the exit status; on Linux a parent process sees -1 as 255.
    default: result = stop_agent_service(); break;
    }

    registry_free();
    std::exit(result);
}

}  // namespace

// -p and -t take effect only while the mode is still the default, so the first of them wins: "-p
// -t key" prints and leaves test_key empty. The service options overwrite whatever was chosen
// before: "-p -i" installs, and "-i -s" starts.
void parse_command_line(int argc, char** argv, command_line_t* cmd)
{
    bool config_given = false;
    option_state_t state;
    int ch;
    while ((ch = vlk_option_parse(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr, &state)) != OPTION_END) {
        switch (ch) {
        case 'c':
            cmd->config_file = state.arg;
            config_given = true;
            break;
        case 'h':
            print_help();
            std::exit(-1);
        case 'V':
            print_version();
            std::exit(-1);
        case 'p':
            if (cmd->run_mode == RUN_MODE_SERVICE)
                cmd->run_mode = RUN_MODE_PRINT;
            break;
        case 't':
            if (cmd->run_mode == RUN_MODE_SERVICE) {
                cmd->run_mode = RUN_MODE_TEST;
                cmd->test_key = state.arg;
            }
            break;
        case 'i': cmd->run_mode = RUN_MODE_INSTALL; break;
        case 'd': cmd->run_mode = RUN_MODE_UNINSTALL; break;
        case 's': cmd->run_mode = RUN_MODE_START; break;
        case 'x': cmd->run_mode = RUN_MODE_STOP; break;
        case 'm': cmd->multiple_agents = true; break;
        default:
            // Parsing goes on, so a later -i, -d, -s or -x still replaces the usage mode.
            cmd->run_mode = RUN_MODE_USAGE;
            break;
        }
    }
    // The flag, not an empty string, decides on the default, so an empty path given with -c is
    // kept as given.
    if (!config_given)
        cmd->config_file = default_config_file();
}

void apply_multiple_agents_names(const char* hostname)
{
    std::snprintf(service_name, sizeof(service_name), "%s [%s]", AGENT_SERVICE_BASE_NAME, hostname);
    // Copied from the finished service_name, so a host name cut there is cut here too.
    std::snprintf(event_source_name, sizeof(event_source_name), "%s", service_name);
}

void run_agent_entry(int argc, char** argv)
{
    disable_error_dialogs();
    set_program_name(argv[0]);

    command_line_t cmd;
    parse_command_line(argc, argv, &cmd);
    settings.config_file = cmd.config_file;

    resolve_optional_functions();
    registry_init();

    switch (cmd.run_mode) {
    case RUN_MODE_PRINT:
    // run_items_mode and run_service_command never return, so these cases need no break and cannot
    // run into the next one.
    case RUN_MODE_TEST: run_items_mode(cmd);
    case RUN_MODE_USAGE:
        print_usage();
        std::exit(-1);
    case RUN_MODE_INSTALL:
    case RUN_MODE_UNINSTALL:
    case RUN_MODE_START:
    case RUN_MODE_STOP: run_service_command(cmd, argv[0]);
    default:
        load_agent_settings(false);
        run_service_dispatcher();
        std::exit(0);
    }
}

void run_agent_main(int argc, char** argv)
{
    // Everything after this point reads the arguments as UTF-8.
    std::vector<std::string> arguments = command_line_arguments(argc, argv);
    std::vector<char*> utf8_argv;
    for (std::string& argument : arguments)
        utf8_argv.push_back(argument.data());
    utf8_argv.push_back(nullptr);
    run_agent_entry(static_cast<int>(arguments.size()), utf8_argv.data());
}
