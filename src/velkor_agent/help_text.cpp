/*
 * Prints the command line's version, usage and help texts on standard output. The version line and
 * the usage line each come from one function, which print_help reuses ahead of the option list, so
 * a change to either shows in the help as well.
 */
#include "velkor_agent/help_text.h"

#include <cstdio>

#include "velkor_agent/platform_names.h"
#include "vlkcommon/console.h"
#include "vlkcommon/version.h"

namespace {

constexpr const char* USAGE_ARGUMENTS = "[-Vhp] [-idsx] [-m] [-c <config-file>] [-t <item key>]";

// print_help adds the line end to each entry, so "" gives a blank line. An option added here also
// needs its letter in USAGE_ARGUMENTS, which is separate text.
constexpr const char* HELP_LINES[] = {
    "Options:",
    "",
    "  -c --config <config-file>  Absolute path to the configuration file",
    "  -p --print                 Print known items and exit",
    "  -t --test <item key>       Test specified item and exit",
    "  -h --help                  Give this help",
    "  -V --version               Display version number",
    "",
    "Functions:",
    "",
    "  -i --install          Install Velkor agent as service",
    "  -d --uninstall        Uninstall Velkor agent from service",
    "  -s --start            Start Velkor agent service",
    "  -x --stop             Stop Velkor agent service",
    "  -m --multiple-agents  Service name will include hostname",
};

}  // namespace

void print_version_line()
{
    std::printf("%s v%s (revision %s) (%s)\n", product_title(), VLK_VERSION, VLK_REVISION, VLK_BUILD_DATE);
}

void print_version()
{
    print_version_line();
    // The compiler fills in both values when it compiles this source file, so rebuilding only
    // other files leaves them unchanged.
    std::printf("Compilation time: %s %s\n", __DATE__, __TIME__);
}

void print_usage()
{
    std::printf("usage: %s %s\n", program_name, USAGE_ARGUMENTS);
}

void print_help()
{
    print_version_line();
    std::printf("\n");
    print_usage();
    std::printf("\n");
    for (const char* line : HELP_LINES)
        std::printf("%s\n", line);
}
