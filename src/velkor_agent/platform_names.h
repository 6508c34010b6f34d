#pragma once

// Names that differ by platform: the product title of the version line and the configuration
// file read when no -c is given.
const char* product_title();
const char* default_config_file();

// Keeps the system from showing dialogs for critical errors (a missing disk, for instance):
// the agent runs unattended and must not block on a window nobody sees.
void disable_error_dialogs();
