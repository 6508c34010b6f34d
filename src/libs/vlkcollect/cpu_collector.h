#pragma once

#include <atomic>

#include "vlkcollect/perf_collector.h"

// The processor statistics the collector thread keeps for system.cpu.util and system.cpu.load.

// Every processor entry covers the last 15 minutes at one sample a second.
constexpr int CPU_COLLECTOR_INTERVAL = 900;
// Averaging windows in samples; 0 is the whole ring.
constexpr int CPU_WINDOW_AVG1 = 60;
constexpr int CPU_WINDOW_AVG5 = 300;
constexpr int CPU_WINDOW_AVG15 = 0;

// Language-independent indexes of the names the processor counters are built from.
constexpr uint32_t PERF_INDEX_SYSTEM_OBJECT = 2;
constexpr uint32_t PERF_INDEX_PROCESSOR_TIME = 6;
constexpr uint32_t PERF_INDEX_QUEUE_LENGTH = 44;
constexpr uint32_t PERF_INDEX_PROCESSOR_OBJECT = 238;

// One allocation: the state followed by its processor_count + 1 slots. The entries live in
// the counter list; the collector thread sets the slots while request threads read them.
struct collector_state_t {
    std::atomic<perf_counter_entry_t*>* processor_time; // 0: all processors; i: processor i - 1
    std::atomic<perf_counter_entry_t*> queue_length;
    int processor_count;
};

// None before init_collector_data and after release_collector_state.
extern std::atomic<collector_state_t*> collector_state;

void init_collector_data();
void release_collector_state();

// Adds the processor-time counters and the queue length; SUCCEED or FAIL (what was added
// before a failure stays until free_cpu_collector).
int init_cpu_collector(collector_state_t* state);
void free_cpu_collector(collector_state_t* state);
