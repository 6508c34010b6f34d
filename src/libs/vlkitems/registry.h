#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vlkitems/item_result.h"

// Entry flag: the key takes a bracketed parameter list.
constexpr unsigned ITEM_FLAG_PARAMS = 1;

// Caller flags handed to evaluate_item and on to the handler.
constexpr unsigned PROC_FLAG_ECHO_KEY = 1;    // print the key first (command-line output)
constexpr unsigned PROC_FLAG_TEST_PARAMS = 2; // use the entry's test parameters
constexpr unsigned PROC_FLAG_LOCAL = 4;       // the agent's own request (HostnameItem)

// HANDLER_OK when a value was stored, anything else when the item cannot be served.
using item_handler_fn = int (*)(const char* key, const char* params, unsigned flags, item_result_t* result);

struct item_handler_t {
    std::string key; // name without brackets
    unsigned flags = 0;
    item_handler_fn handler = nullptr;
    std::optional<std::string> command;     // user parameters only
    std::optional<std::string> test_params; // used by -p
};

// Built once by the starting thread (the handlers' tables, then user parameters); read-only
// while the workers run.
// Appends a copy; an entry without key is ignored.
void registry_add(const item_handler_t& entry);
void registry_free();
const std::vector<item_handler_t>& registry_entries();
// First entry whose key equals name exactly, or null.
const item_handler_t* registry_find(const char* name);
