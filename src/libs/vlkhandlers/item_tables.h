#pragma once

#include <vector>

#include "vlkitems/registry.h"

// The built-in handler tables, joined by registry_init in this order: agent, common,
// platform (one table for both targets; the handlers it names are built per platform in
// win32/ or linux/), simple checks.
std::vector<item_handler_t> agent_item_table();
std::vector<item_handler_t> common_item_table();
std::vector<item_handler_t> platform_item_table();
std::vector<item_handler_t> simple_item_table();

// agent.hostname, agent.ping, agent.version.
int agent_hostname_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int agent_ping_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int agent_version_handler(const char* key, const char* params, unsigned flags, item_result_t* result);

// log, logrt and eventlog are served by the active checks only; passive requests fail.
int only_active_handler(const char* key, const char* params, unsigned flags, item_result_t* result);

