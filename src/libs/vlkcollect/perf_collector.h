#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "vlklog/named_mutex.h"
#include "vlkperf/perf_access.h"

// The performance counters the collector thread samples once a second. Each entry keeps a
// ring of its newest values so that items answer at once with an average.
//
// One thread (the collector) writes the rings and statuses; request threads read them
// without a lock. The fields that cross threads are atomics with relaxed order: a reader may
// see an update half done, but every value it reads is one that was written.

constexpr int PERF_INTERVAL_MIN = 1;
constexpr int PERF_INTERVAL_MAX = 900;
// Unsupported counters are tried again this often, never in the one-second loop.
constexpr time_t UNSUPPORTED_REFRESH_SECONDS = 600;

constexpr const char16_t* PERFSTAT_MUTEX_NAME = u"VLK_MUTEX_PERFSTAT";
// The alias target a PerfCounter name stands for.
constexpr const char* USER_PERF_COUNTER_ALIAS_FORMAT = "__UserPerfCounter[%s]";

struct perf_counter_entry_t {
    // Published with release order once the entry is complete; walked without a lock.
    std::atomic<perf_counter_entry_t*> next{nullptr};
    std::optional<std::string> name; // the PerfCounter name; none for every other entry
    std::string path;
    int interval = 0;
    std::atomic<int> status{COUNTER_UNSUPPORTED};
    pdh_counter_t pdh_counter = nullptr;
    pdh_raw_counter_t raw_samples[2]{};
    int raw_index = 0;
    std::unique_ptr<std::atomic<double>[]> history;
    std::atomic<int> history_index{-1};
    std::atomic<int> history_count{0};
    std::atomic<double> history_sum{0.0};
};

// Head of the list, newest first.
extern std::atomic<perf_counter_entry_t*> perf_counter_list;
// The one query that holds every counter; none while the collector is not running.
extern std::atomic<pdh_query_t> perf_query;
// Whole seconds since the epoch at which the unsupported entries are tried again.
extern std::atomic<time_t> next_unsupported_refresh;
// Guards linking and unlinking entries; empty (no-op) in the print and test run modes.
extern named_mutex_t perfstat_mutex;

// Opens the query (and, with create_mutex, the named mutex; failing that ends the process
// with status 1). SUCCEED, or FAIL when the query cannot be opened: the agent runs on
// without counters.
int init_perf_collector(bool create_mutex);
bool perf_collector_is_running();

// Finds or adds a counter. A named entry (a PerfCounter line) also gets the alias name ->
// __UserPerfCounter[name]. Returns none when the collector is not running, the interval is
// out of range or the path is refused (a refused path stays in the list as unsupported, to
// be retried; an instance that does not exist yet is returned as unsupported).
perf_counter_entry_t* add_perf_counter(const char* name, const char* path, int interval);

// Unlinks the entry and removes its counter from the query; none does nothing. A request
// thread may still hold the entry, so it stays readable until shutdown_perf_collector frees it.
void drop_perf_counter(perf_counter_entry_t* entry);

// Back to unsupported with an empty ring; the PDH handle is kept so the refresh only
// validates the path again.
void deactivate_perf_counter(perf_counter_entry_t* entry);

// One sample of every supported counter, and the refresh of the unsupported ones when due.
void collect_perfstat();

// Average of the newest `window` values (0: the whole ring); 0.0 when the entry is not active
// or the window is larger than the ring.
double average_perf_counter(const perf_counter_entry_t* entry, int window);

// Removes every counter, closes the query, frees the list and the dropped entries and
// destroys the mutex. Only once no other thread can read an entry.
void shutdown_perf_collector();
void clear_perf_counter_list();

