#pragma once

#include <cstddef>

// Alias list: other names for complete item keys (Alias=name:key and the performance
// counter names). Filled by the starting thread only, read by every worker afterwards.

// Names are kept up to this many characters; longer names are cut.
constexpr size_t ALIAS_NAME_MAX = 118;

// Adds name -> key at the head of the list. A name already in the list is fatal: a
// critical message and exit status -1. Returns SUCCEED.
int add_alias(const char* name, const char* value);

// The target key of the alias named exactly `name` (case-sensitive, whole text), or null.
const char* alias_get_target(const char* name);

// Frees every entry.
void alias_list_free();

// Copies into out (at most size - 1 characters) the alias target of key, or key itself.
void alias_resolve(const char* key, char* out, size_t size);
