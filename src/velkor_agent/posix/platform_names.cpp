#include "velkor_agent/platform_names.h"

const char* product_title()
{
    return "Velkor Agent Linux x86-64 (daemon)";
}

const char* default_config_file()
{
    return "/etc/velkor_agentd.conf";
}

void disable_error_dialogs()
{
    // Linux shows no critical-error dialogs; a failed device access is just an error code.
}

std::vector<std::string> command_line_arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}
