#pragma once

#include "vlkitems/item_result.h"
#include "vlkitems/registry.h"

// The one dispatcher: alias, split, lookup, parameter preparation, handler. SUCCEED, or
// NOTSUPPORTED with the message "VLK_NOTSUPPORTED"; result is reinitialised first.
// Safe for concurrent calls once the registry and the alias list are complete.
int evaluate_item(const char* key, unsigned flags, item_result_t* result);

// Evaluates key and prints its command-line result line on standard output.
void test_item(const char* key, unsigned flags);

// test_item for every registered key with its test parameters.
void print_all_items();
