#pragma once

#include <cstddef>

// Item keys are "name" or "name[params]"; these helpers are pure text functions that
// keep no state and allocate nothing, so any thread may call them.

constexpr size_t MAX_ITEM_KEY_LEN = 2048;
constexpr size_t MAX_PARAM_LEN = 2048;

// Characters a user parameter may not pass to the shell unless UnsafeUserParameters=1.
constexpr const char* SPECIAL_PARAM_CHARS = "\\'\"`*?[]{}~$!&;()<>|#@";
// Refused along with them, though the message names only the characters above: a line
// break would end the command and start another in either shell.
constexpr const char* SPECIAL_PARAM_LINE_CHARS = "\n\r";

// ASCII letters, digits, '-', '.' and '_'.
bool item_key_char_allowed(char c);

// 0: invalid key; 1: no brackets (params set to ""); 2: with brackets. Either buffer may be
// null; a name or parameter text that does not fit its buffer makes the key invalid.
int split_item_key(const char* key, char* name, size_t name_size, char* params, size_t params_size);

// Number of top-level parameters, or 0 for a null text or a syntax error.
int count_key_params(const char* params);

// Copies parameter n (from 1) into buf: 0 on success, 1 on failure. With fewer than n
// parameters buf is left empty.
int get_key_param(const char* params, int n, char* buf, size_t size);

// Substitutes $0..$9 and $$ of a user-parameter command template; SUCCEED, or FAIL with a
// message in err when a parameter holds a special character.
int expand_user_params(const char* tmpl, const char* params, char* out, size_t out_size, char* err,
                       size_t err_size);
