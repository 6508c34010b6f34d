/*
 * Declares the memory and swap size handlers, which share one signature and report through
 * item_result_t and an int.
 */
#pragma once

#include "vlkitems/item_result.h"

// vm.memory.size[<mode>] and system.swap.size[<device>,<mode>], over read_memory_figures.
int vm_memory_size_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int system_swap_size_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
