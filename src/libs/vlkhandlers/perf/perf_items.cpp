/*
 * Answers the performance counter, processor and uptime items. Counters asked for with an interval
 * of 2 or more live in a shared list: the first request adds an entry and is answered by a
 * one-shot reading, and later ones get the average once the entry is COUNTER_ACTIVE. Processor
 * utilisation and load have no such fallback and fail until their counters are active. The list
 * and the collector state are read through atomics, without a lock here. Uptime is a one-shot
 * counter reading turned into a whole number.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vlkcollect/cpu_collector.h"
#include "vlkcollect/perf_collector.h"
#include "vlkcollect/processor_count.h"
#include "vlkcommon/numbers.h"
#include "vlkcommon/result_codes.h"
#include "vlklog/log.h"
#include "vlkperf/perf_access.h"
#include "vlkitems/item_key.h"
#include "vlkhandlers/perf/perf_items.h"

namespace {

constexpr int PERF_COUNTER_MAX_PARAMS = 2;
constexpr int CPU_UTIL_MAX_PARAMS = 3;
constexpr int CPU_LOAD_MAX_PARAMS = 2;
constexpr int CPU_NUM_MAX_PARAMS = 1;
// Mode and type words longer than 15 characters do not fit and count as missing.
constexpr size_t CPU_PARAM_SIZE = 16;
// An interval beyond this many digits is out of range whatever its value.
constexpr size_t INTERVAL_PARAM_SIZE = 32;
constexpr unsigned UPTIME_OBJECT_INDEX = 2;
constexpr unsigned UPTIME_COUNTER_INDEX = 674;

// A parameter that is missing, empty or too long for its buffer reads as "".
void read_param(const char* params, int n, char* buf, size_t size)
{
    if (get_key_param(params, n, buf, size) != 0)
        buf[0] = '\0';
}

// The window of a mode word: avg1, avg5 and avg15 (the whole ring); -1 for anything else.
int cpu_window(const char* mode)
{
    // An empty mode means avg1. As read_param also empties a word that is too long, a 16-character
    // mode selects avg1 too instead of failing.
    if (mode[0] == '\0' || std::strcmp(mode, "avg1") == 0)
        return CPU_WINDOW_AVG1;
    if (std::strcmp(mode, "avg5") == 0)
        return CPU_WINDOW_AVG5;
    if (std::strcmp(mode, "avg15") == 0)
        return CPU_WINDOW_AVG15;
    return -1;
}

// The processor statistics exist once the collector thread set them up.
collector_state_t* ready_collector_state()
{
    collector_state_t* state = collector_state.load();
    // A state whose queue_length is still null counts as not ready, so the processor items fail
    // until that counter has been put in place.
    if (state == nullptr || state->queue_length.load() == nullptr)
        return nullptr;
    return state;
}

// A one-shot reading; the entry, when there is one, is sampled again from its first sample on.
int read_once(const char* caller, const char* path, perf_counter_entry_t* entry, item_result_t* result)
{
    double value = 0.0;
    // On failure the entry keeps its status and the result stays unset.
    if (read_counter_value_once(caller, path, &value) != 0)
        return HANDLER_FAIL;
    // Without a counter handle the collector would only fail on it again; it stays for the
    // refresh to bring back.
    if (entry != nullptr && entry->pdh_counter != nullptr)
        entry->status.store(COUNTER_ADDED);
    set_result_dbl(result, value);
    return HANDLER_OK;
}

// Takes a counter path and an optional interval. Intervals 0 and 1 are read on the spot and never
// touch the list; from 2 on the collector must be running and an entry is found or added.
int perf_counter_value(const char* params, item_result_t* result)
{
    if (count_key_params(params) > PERF_COUNTER_MAX_PARAMS)
        return HANDLER_FAIL;

    char path[PDH_MAX_COUNTER_PATH];
    if (get_key_param(params, 1, path, sizeof(path)) != 0 || path[0] == '\0')
        return HANDLER_FAIL;

    int interval = 1;
    char interval_text[INTERVAL_PARAM_SIZE] = "";
    // The count is tested first so that a missing interval keeps the default of 1, while one that
    // is present but does not fit the buffer fails instead of passing for missing.
    if (count_key_params(params) == PERF_COUNTER_MAX_PARAMS &&
        get_key_param(params, 2, interval_text, sizeof(interval_text)) != 0)
        return HANDLER_FAIL;
    if (interval_text[0] != '\0') {
        if (is_unsigned_number(interval_text) != SUCCEED)
            return HANDLER_FAIL;
        // Blanks around the digits are allowed; a value beyond the range stays beyond it.
        const unsigned long long value = std::strtoull(interval_text, nullptr, 10);
        // The comparison is made before narrowing to int. Cast directly, 4294967298 would
        // typically turn into 2 and pass for a valid interval; here it becomes PERF_INTERVAL_MAX +
        // 1.
        interval = value > static_cast<unsigned long long>(PERF_INTERVAL_MAX) ? PERF_INTERVAL_MAX + 1
                                                                               : static_cast<int>(value);
    }

    // Checked before the list is searched or extended, so a path that is refused here does not get
    // an entry.
    if (check_counter_path(path) != SUCCEED)
        return HANDLER_FAIL;

    perf_counter_entry_t* entry = nullptr;
    if (interval >= 2) {
        if (!perf_collector_is_running()) {
            vlk_log(LOGLVL_DEBUG, "Collector is not started!");
            return HANDLER_FAIL;
        }
        // Each link is loaded with acquire order, so that fields written before a node was
        // published with a release store are visible when they are read here.
        for (perf_counter_entry_t* e = perf_counter_list.load(std::memory_order_acquire); e != nullptr;
             e = e->next.load(std::memory_order_acquire)) {
            // Path and interval together identify an entry: the same path asked for with 30 and
            // with 60 has two entries, each with its own average.
            if (e->path == path && e->interval == interval) {
                entry = e;
                break;
            }
        }
        if (entry != nullptr && entry->status.load(std::memory_order_acquire) == COUNTER_ACTIVE) {
            set_result_dbl(result, average_perf_counter(entry, 0));
            return HANDLER_OK;
        }
        // A new entry has no average to give yet, so the request goes on to the one-shot reading
        // below. An entry that was found but is not active takes the same way.
        if (entry == nullptr) {
            entry = add_perf_counter(nullptr, path, interval);
            if (entry == nullptr)
                return HANDLER_FAIL;
        }
    }
    // entry is null for intervals below 2, and read_once then only takes the reading.
    return read_once("PERF_COUNTER", path, entry, result);
}

// The whole parameter string is compared with the entry names, without splitting it at commas. The
// first entry with that name decides the outcome, whether its reading succeeds or not; an unknown
// name fails.
int user_perf_counter_value(const char* params, item_result_t* result)
{
    for (perf_counter_entry_t* e = perf_counter_list.load(std::memory_order_acquire); e != nullptr;
         e = e->next.load(std::memory_order_acquire)) {
        // Entries without a name must be skipped before the comparison, since the optional may not
        // be dereferenced when empty.
        if (!e->name.has_value() || *e->name != params)
            continue;
        if (e->status.load(std::memory_order_acquire) == COUNTER_ACTIVE) {
            set_result_dbl(result, average_perf_counter(e, 0));
            return HANDLER_OK;
        }
        return read_once("USER_PERF_COUNTER", e->path.c_str(), e, result);
    }
    return HANDLER_FAIL;
}

} // namespace

// The work is done in perf_counter_value so that its many early returns all pass the closing log
// line.
int perf_counter_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    vlk_log(LOGLVL_DEBUG, "In %s()", "PERF_COUNTER");
    const int ret = perf_counter_value(params, result);
    vlk_log(LOGLVL_DEBUG, "End of %s()", "PERF_COUNTER");
    return ret;
}

int user_perf_counter_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    vlk_log(LOGLVL_DEBUG, "In %s()", "USER_PERF_COUNTER");
    // The collector is required here even when the answer would be a one-shot reading, unlike
    // PERF_COUNTER, which needs it only for intervals of 2 or more.
    if (!perf_collector_is_running()) {
        vlk_log(LOGLVL_DEBUG, "Collector is not started!");
        return HANDLER_FAIL;
    }
    const int ret = user_perf_counter_value(params, result);
    vlk_log(LOGLVL_DEBUG, "End of %s()", "USER_PERF_COUNTER");
    return ret;
}

// Asks for the processor count directly and so works without the collector. The only type word
// accepted is "online", which is also the default.
int system_cpu_num_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > CPU_NUM_MAX_PARAMS)
        return HANDLER_FAIL;
    char type[CPU_PARAM_SIZE];
    read_param(params, 1, type, sizeof(type));
    if (type[0] != '\0' && std::strcmp(type, "online") != 0)
        return HANDLER_FAIL;
    set_result_ui64(result, static_cast<uint64_t>(query_processor_count()));
    return HANDLER_OK;
}

// Parameters are the processor, the type and the mode. The average comes from the collector's
// counter for that processor, and a counter that is not active is a failure, as no reading is
// taken on the spot.
int system_cpu_util_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    collector_state_t* state = ready_collector_state();
    if (state == nullptr || count_key_params(params) > CPU_UTIL_MAX_PARAMS)
        return HANDLER_FAIL;

    char cpu[CPU_PARAM_SIZE];
    read_param(params, 1, cpu, sizeof(cpu));
    // Slot 0 serves "all" and an empty parameter; processor n is in slot n + 1. With a
    // processor_count of 4, "3" selects slot 4 and "4" is refused, which keeps the index within
    // the slots in use.
    int slot = 0;
    if (cpu[0] != '\0' && std::strcmp(cpu, "all") != 0) {
        if (is_unsigned_number(cpu) != SUCCEED)
            return HANDLER_FAIL;
        const unsigned long long n = std::strtoull(cpu, nullptr, 10);
        if (n >= static_cast<unsigned long long>(state->processor_count))
            return HANDLER_FAIL;
        slot = static_cast<int>(n) + 1;
    }

    char type[CPU_PARAM_SIZE];
    read_param(params, 2, type, sizeof(type));
    if (type[0] != '\0' && std::strcmp(type, "system") != 0)
        return HANDLER_FAIL;

    const perf_counter_entry_t* entry = state->processor_time[slot].load();
    if (entry == nullptr || entry->status.load(std::memory_order_acquire) != COUNTER_ACTIVE)
        return HANDLER_FAIL;

    char mode[CPU_PARAM_SIZE];
    read_param(params, 3, mode, sizeof(mode));
    const int window = cpu_window(mode);
    if (window < 0)
        return HANDLER_FAIL;

    set_result_dbl(result, average_perf_counter(entry, window));
    return HANDLER_OK;
}

// Averages the queue length counter over the mode's window. "percpu" divides that by the number of
// processors: an average of 6 on 4 processors gives 1.5.
int system_cpu_load_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    collector_state_t* state = ready_collector_state();
    if (state == nullptr || count_key_params(params) > CPU_LOAD_MAX_PARAMS)
        return HANDLER_FAIL;

    char cpu[CPU_PARAM_SIZE];
    read_param(params, 1, cpu, sizeof(cpu));
    bool per_cpu = false;
    if (std::strcmp(cpu, "percpu") == 0)
        per_cpu = true;
    else if (cpu[0] != '\0' && std::strcmp(cpu, "all") != 0)
        return HANDLER_FAIL;

    const perf_counter_entry_t* entry = state->queue_length.load();
    if (entry == nullptr || entry->status.load(std::memory_order_acquire) != COUNTER_ACTIVE)
        return HANDLER_FAIL;

    char mode[CPU_PARAM_SIZE];
    read_param(params, 2, mode, sizeof(mode));
    const int window = cpu_window(mode);
    if (window < 0)
        return HANDLER_FAIL;

    double value = average_perf_counter(entry, window);
    if (per_cpu) {
        const int count = query_processor_count();
        // A count of zero or less would make the division meaningless, so the item fails instead.
        if (count <= 0)
            return HANDLER_FAIL;
        value /= count;
    }
    set_result_dbl(result, value);
    return HANDLER_OK;
}

// Builds the counter path "\2\674" from the two indexes and passes it to the PERF_COUNTER handler.
// No interval is given, so it stays at 1 and the value is read at once, without the collector.
int system_uptime_handler(const char* key, const char*, unsigned flags, item_result_t* result)
{
    char params[32];
    std::snprintf(params, sizeof(params), "\\%u\\%u", UPTIME_OBJECT_INDEX, UPTIME_COUNTER_INDEX);
    if (perf_counter_handler(key, params, flags, result) != HANDLER_OK)
        return HANDLER_FAIL;

    // The handler stored a floating-point value; this asks for it as an unsigned integer, and a
    // null answer fails the item.
    const uint64_t* seconds = result_get_ui64(result);
    if (seconds == nullptr)
        return HANDLER_FAIL;
    // The number is copied before result_free, because the pointer was obtained from the result
    // that is about to be cleared. Clearing comes before the new value is set, so that the
    // floating-point one does not remain beside it.
    const uint64_t value = *seconds;
    result_free(result);
    set_result_ui64(result, value);
    return HANDLER_OK;
}
