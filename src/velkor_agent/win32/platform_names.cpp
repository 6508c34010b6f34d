#include <windows.h>

#include "velkor_agent/platform_names.h"

const char* product_title()
{
    return "Velkor Agent Win64 (service)";
}

const char* default_config_file()
{
    return "C:\\velkor_agentd.conf";
}

void disable_error_dialogs()
{
    SetErrorMode(SEM_FAILCRITICALERRORS);
}
