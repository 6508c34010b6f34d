/*
 * Holds the Windows answers to a few platform questions: the program's title, its default
 * configuration file, error dialogs and the command line as UTF-8.
 */
#include <windows.h>
#include <shellapi.h>

#include "velkor_agent/platform_names.h"
#include "vlkcommon/win32/wide.h"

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

std::vector<std::string> command_line_arguments(int argc, char** argv)
{
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // Unicode arguments are used only when their count equals argc. CommandLineToArgvW returns the
    // array and its strings as one block, so a single LocalFree releases everything.
    if (wide == nullptr || count != argc) {
        // Not expected; the ANSI arguments are still better than none.
        if (wide != nullptr)
            LocalFree(wide);
        std::vector<std::string> out;
        for (int i = 0; i < argc; i++)
            out.push_back(utf16_to_utf8(acp_to_utf16(argv[i]).c_str()));
        return out;
    }
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++)
        out.push_back(from_wide(wide[i]));
    LocalFree(wide);
    return out;
}
