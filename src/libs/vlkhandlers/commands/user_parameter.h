#pragma once

#include "vlkitems/item_result.h"

// User parameters (UserParameter=key,command) and the command runner they share with
// system.run. Registration happens on the starting thread only.

// Appends a user parameter to the item registry: SUCCEED, or FAIL (logged) for a key that
// does not parse or has brackets other than "[*]". A key already registered is fatal: a
// critical message and exit status -1.
int user_parameter_add(const char* key, const char* command);

// The item handler of every user parameter; `command` arrives already expanded. A command
// that prints nothing gives the empty text, one that cannot be run fails.
int user_parameter_handler(const char* key, const char* command, unsigned flags, item_result_t* result);

// Runs the command within the Timeout setting. HANDLER_OK with the output (trailing blanks,
// CR and LF removed) as text; HANDLER_FAIL with the error text as message when it could not
// be run, or with an empty result when the output is empty.
int run_command_to_result(const char* command, item_result_t* result);

// system.run[command,mode]: mode "" or "wait" gives the output, "nowait" gives 1 at once.
int system_run_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
