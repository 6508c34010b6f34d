#pragma once

#include <string>
#include <vector>

// Names that differ by platform: the product title of the version line and the configuration
// file read when no -c is given.
const char* product_title();
const char* default_config_file();

// Keeps the system from showing dialogs for critical errors (a missing disk, for instance):
// the agent runs unattended and must not block on a window nobody sees.
void disable_error_dialogs();

// The program's arguments as UTF-8, the agent's own text. Windows hands main() its arguments
// in the ANSI code page, where a configuration path or an item key outside that code page is
// already lost; they are taken from the wide command line instead.
std::vector<std::string> command_line_arguments(int argc, char** argv);
