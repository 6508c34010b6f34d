#pragma once

#include "vlkitems/item_result.h"

// Items answered from performance counters and the collector's processor statistics, and the
// processor-count item beside them.

// perf_counter[path,<interval>] and __UserPerfCounter[name].
int perf_counter_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int user_perf_counter_handler(const char* key, const char* params, unsigned flags, item_result_t* result);

// system.cpu.num[<type>], system.cpu.util[<cpu>,<type>,<mode>], system.cpu.load[<cpu>,<mode>].
int system_cpu_num_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int system_cpu_util_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int system_cpu_load_handler(const char* key, const char* params, unsigned flags, item_result_t* result);

// system.uptime: the system up-time counter, in whole seconds.
int system_uptime_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
