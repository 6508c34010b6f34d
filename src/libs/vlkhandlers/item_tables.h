#pragma once

#include <vector>

#include "vlkitems/registry.h"

// The built-in handler tables, joined by registry_init in this order: agent, common,
// platform (one table for both targets; the handlers it names are built per platform in
// each domain's win32/ or linux/), simple checks.
std::vector<item_handler_t> agent_item_table();
std::vector<item_handler_t> common_item_table();
std::vector<item_handler_t> platform_item_table();
std::vector<item_handler_t> simple_item_table();

// Empties the registry and adds the built-in tables; user parameters come after them.
void registry_init();

// Looks up the optional system functions some items depend on (start-up, before the registry
// is built). Nothing to look up where the platform has no optional functions.
void resolve_optional_functions();
