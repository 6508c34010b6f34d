#pragma once

#include "vlkitems/item_result.h"

// system.hostname[type]: "" or "netbios" the computer name, "host" the socket host name.
// Implemented per platform.
int system_hostname_handler(const char* key, const char* params, unsigned flags, item_result_t* result);

// Buffer size for the host and computer names.
constexpr int HOSTNAME_BUFFER_SIZE = 256;
