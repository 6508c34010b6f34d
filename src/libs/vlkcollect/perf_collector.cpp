#include "vlkcollect/perf_collector.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "vlkcommon/alias.h"
#include "vlkcommon/console.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/steady_clock.h"
#include "vlklog/log.h"

std::atomic<perf_counter_entry_t*> perf_counter_list{nullptr};
std::atomic<pdh_query_t> perf_query{nullptr};
std::atomic<time_t> next_unsupported_refresh{0};
named_mutex_t perfstat_mutex;

namespace {

// Room for "__UserPerfCounter[" + a 2047-byte name + "]".
constexpr size_t ALIAS_TARGET_SIZE = 2048 + 32;

// The shared query is used by the collector thread and, to add counters, by request
// threads; the helper's calls are not made for concurrent use of one query, so they take
// turns here. The same lock makes the search for an equal entry and its insertion one step,
// so two requests for one new counter cannot both add it.
std::mutex query_lock;

// Dropped entries: out of the list and the query, but a request thread that found one
// before the drop may still be reading it, and nothing tells when it is done. They are freed
// with the list when the collector shuts down, after the threads are gone. Only the
// processor entries are ever dropped (once, when the collector thread stops or its set-up
// fails), so this stays small. Guarded by query_lock.
std::vector<perf_counter_entry_t*> dropped_entries;

time_t now_seconds()
{
    return static_cast<time_t>(steady_seconds());
}

perf_counter_entry_t* find_named_entry(const char* name)
{
    for (perf_counter_entry_t* e = perf_counter_list.load(std::memory_order_acquire); e != nullptr;
         e = e->next.load(std::memory_order_acquire)) {
        if (e->name.has_value() && *e->name == name)
            return e;
    }
    return nullptr;
}

perf_counter_entry_t* find_unnamed_entry(const char* path, int interval)
{
    for (perf_counter_entry_t* e = perf_counter_list.load(std::memory_order_acquire); e != nullptr;
         e = e->next.load(std::memory_order_acquire)) {
        if (e->path == path && e->interval == interval)
            return e;
    }
    return nullptr;
}

// Adds (or, for an entry that keeps its handle, validates) the entry's counter in the query.
pdh_status_t add_entry_counter(const char* caller, perf_counter_entry_t* entry)
{
    int status = entry->status.load();
    const pdh_status_t result = add_query_counter(caller, &status, perf_query.load(), entry->path.c_str(),
                                                  &entry->pdh_counter);
    entry->status.store(status, std::memory_order_release);
    return result;
}

void free_entry(perf_counter_entry_t* entry)
{
    delete entry;
}

void store_value(perf_counter_entry_t* entry, double value)
{
    const int interval = entry->interval;
    const int index = (entry->history_index.load(std::memory_order_relaxed) + 1) % interval;
    const int count = entry->history_count.load(std::memory_order_relaxed);
    double sum = entry->history_sum.load(std::memory_order_relaxed);
    if (count == interval)
        sum -= entry->history[index].load(std::memory_order_relaxed);
    entry->history[index].store(value, std::memory_order_relaxed);
    entry->history_sum.store(sum + value, std::memory_order_relaxed);
    if (count < interval)
        entry->history_count.store(count + 1, std::memory_order_relaxed);
    entry->history_index.store(index, std::memory_order_relaxed);
    // Last, so that a reader that sees the entry active finds a value in its ring.
    entry->status.store(COUNTER_ACTIVE, std::memory_order_release);
}

// One raw sample and its value for an entry that is in the query.
void sample_entry(perf_counter_entry_t* entry)
{
    const int status = entry->status.load(std::memory_order_relaxed);
    const int slot = entry->raw_index;
    pdh_raw_counter_t* current = &entry->raw_samples[slot];
    pdh_raw_counter_t* older = &entry->raw_samples[1 - slot];

    if (read_raw_counter("collect_perfstat", entry->path.c_str(), entry->pdh_counter, current) != 0) {
        deactivate_perf_counter(entry);
        return;
    }

    const bool has_older = status == COUNTER_NEEDS_SECOND_SAMPLE || status == COUNTER_ACTIVE;
    if (has_older) {
        vlk_log(LOGLVL_DEBUG, "%s() \"%s\" old first:%lld second:%lld", "collect_perfstat", entry->path.c_str(),
                static_cast<long long>(older->first_value), static_cast<long long>(older->second_value));
        vlk_log(LOGLVL_DEBUG, "%s() \"%s\" new first:%lld second:%lld", "collect_perfstat", entry->path.c_str(),
                static_cast<long long>(current->first_value), static_cast<long long>(current->second_value));
    }
    entry->raw_index = 1 - slot;

    pdh_fmt_countervalue_t value;
    pdh_status_t result = pdh_calculate_counter_from_raw_value(entry->pdh_counter, PDH_FMT_DOUBLE, current,
                                                               has_older ? older : nullptr, &value);
    if (result == 0 && !pdh_status_is_valid(value.c_status))
        result = value.c_status;

    double calculated = 0.0;
    if (result == 0) {
        calculated = value.double_value;
    } else if (result == PDH_CSTATUS_INVALID_DATA) {
        entry->status.store(COUNTER_NEEDS_SECOND_SAMPLE, std::memory_order_release);
        return;
    } else if (result == PDH_CALC_NEGATIVE_DENOMINATOR) {
        vlk_log(LOGLVL_DEBUG, "%s() \"%s\" negative denominator error is treated as 0.0", "collect_perfstat",
                entry->path.c_str());
    } else {
        vlk_log(LOGLVL_WARNING, "cannot calculate performance counter value \"%s\": %s", entry->path.c_str(),
                pdh_error_text(result));
        deactivate_perf_counter(entry);
        return;
    }

    vlk_log(LOGLVL_DEBUG, "%s() \"%s\" calculated value:%lf", "collect_perfstat", entry->path.c_str(), calculated);
    store_value(entry, calculated);
}

} // namespace

int init_perf_collector(bool create_mutex)
{
    vlk_log(LOGLVL_DEBUG, "In %s()", "init_perf_collector");

    if (create_mutex && !named_mutex_create(&perfstat_mutex, PERFSTAT_MUTEX_NAME)) {
        console_error("cannot create mutex for performance counters");
        std::exit(1);
    }

    int result = FAIL;
    pdh_query_t query = nullptr;
    if (open_counter_query("init_perf_collector", &query) == 0) {
        next_unsupported_refresh.store(now_seconds() + UNSUPPORTED_REFRESH_SECONDS);
        perf_query.store(query);
        result = SUCCEED;
    }

    vlk_log(LOGLVL_DEBUG, "End of %s():%s", "init_perf_collector", result_code_name(result));
    return result;
}

bool perf_collector_is_running()
{
    return perf_query.load() != nullptr;
}

perf_counter_entry_t* add_perf_counter(const char* name, const char* path, int interval)
{
    vlk_log(LOGLVL_DEBUG, "In %s() counter:\"%s\" interval:%d", "add_perf_counter", path, interval);

    if (!perf_collector_is_running()) {
        vlk_log(LOGLVL_WARNING, "cannot add performance counter \"%s\": collector is not started", path);
        return nullptr;
    }
    if (interval < PERF_INTERVAL_MIN || interval > PERF_INTERVAL_MAX) {
        vlk_log(LOGLVL_WARNING, "cannot add performance counter \"%s\": interval value out of range", path);
        return nullptr;
    }

    perf_counter_entry_t* entry = nullptr;
    pdh_status_t added = 0;
    {
        std::lock_guard<std::mutex> lock(query_lock);

        perf_counter_entry_t* existing = name != nullptr ? find_named_entry(name) : find_unnamed_entry(path, interval);
        if (existing != nullptr) {
            vlk_log(LOGLVL_DEBUG, "%s() counter \"%s\" already exists", "add_perf_counter", path);
            return existing;
        }

        entry = new perf_counter_entry_t;
        if (name != nullptr)
            entry->name = name;
        entry->path = path;
        entry->interval = interval;
        entry->history.reset(new std::atomic<double>[static_cast<size_t>(interval)]());

        added = add_entry_counter("add_perf_counter", entry);

        named_mutex_lock(&perfstat_mutex);
        entry->next.store(perf_counter_list.load(std::memory_order_relaxed), std::memory_order_relaxed);
        perf_counter_list.store(entry, std::memory_order_release);
        named_mutex_unlock(&perfstat_mutex);
    }

    perf_counter_entry_t* result = entry;
    if (added != 0 && added != PDH_CSTATUS_NO_INSTANCE) {
        vlk_log(LOGLVL_WARNING, "cannot add performance counter \"%s\": invalid format", path);
        result = nullptr;
    }

    if (name != nullptr) {
        char target[ALIAS_TARGET_SIZE];
        std::snprintf(target, sizeof(target), USER_PERF_COUNTER_ALIAS_FORMAT, name);
        add_alias(name, target);
    }
    return result;
}

void drop_perf_counter(perf_counter_entry_t* entry)
{
    if (entry == nullptr || perf_counter_list.load() == nullptr)
        return;

    std::lock_guard<std::mutex> lock(query_lock);
    named_mutex_lock(&perfstat_mutex);
    bool unlinked = false;
    std::atomic<perf_counter_entry_t*>* link = &perf_counter_list;
    for (perf_counter_entry_t* e = link->load(); e != nullptr; link = &e->next, e = link->load()) {
        if (e == entry) {
            link->store(e->next.load(), std::memory_order_release);
            unlinked = true;
            break;
        }
    }
    named_mutex_unlock(&perfstat_mutex);

    // An entry that is not in the list belongs to no one here; keeping it twice would free twice.
    if (!unlinked)
        return;
    // The handle stays set so that a reader's look at it sees no change; it is no longer used.
    if (entry->pdh_counter != nullptr)
        pdh_remove_counter(entry->pdh_counter);
    dropped_entries.push_back(entry);
}

void deactivate_perf_counter(perf_counter_entry_t* entry)
{
    vlk_log(LOGLVL_DEBUG, "deactivate_perf_counter() \"%s\"", entry->path.c_str());
    // The status first: a reader that still sees the entry active reads a ring being emptied,
    // never a ring that claims values it does not hold.
    entry->status.store(COUNTER_UNSUPPORTED, std::memory_order_release);
    entry->history_index.store(-1, std::memory_order_relaxed);
    entry->history_count.store(0, std::memory_order_relaxed);
    entry->raw_index = 0;
    entry->history_sum.store(0.0, std::memory_order_relaxed);
}

void collect_perfstat()
{
    if (!perf_collector_is_running() || perf_counter_list.load(std::memory_order_acquire) == nullptr)
        return;

    vlk_log(LOGLVL_DEBUG, "In %s()", "collect_perfstat");

    std::lock_guard<std::mutex> lock(query_lock);
    // The exit path may have shut the collector down while this thread waited for the lock.
    if (!perf_collector_is_running())
        return;
    perf_counter_entry_t* const head = perf_counter_list.load(std::memory_order_acquire);

    const time_t now = now_seconds();
    if (now >= next_unsupported_refresh.load()) {
        for (perf_counter_entry_t* e = head; e != nullptr; e = e->next.load(std::memory_order_acquire)) {
            if (e->status.load() != COUNTER_UNSUPPORTED)
                continue;
            vlk_log(LOGLVL_DEBUG, "%s() refreshing unsupported counter \"%s\"", "collect_perfstat", e->path.c_str());
            add_entry_counter("collect_perfstat", e);
        }
        next_unsupported_refresh.store(now + UNSUPPORTED_REFRESH_SECONDS);
    }

    const pdh_status_t collected = pdh_collect_query_data(perf_query.load());
    if (collected != 0) {
        for (perf_counter_entry_t* e = head; e != nullptr; e = e->next.load(std::memory_order_acquire)) {
            if (e->status.load() != COUNTER_UNSUPPORTED)
                deactivate_perf_counter(e);
        }
        vlk_log(LOGLVL_DEBUG, "%s() call to PdhCollectQueryData() failed: %s", "collect_perfstat",
                pdh_error_text(collected));
    } else {
        for (perf_counter_entry_t* e = head; e != nullptr; e = e->next.load(std::memory_order_acquire)) {
            if (e->status.load() != COUNTER_UNSUPPORTED)
                sample_entry(e);
        }
    }

    vlk_log(LOGLVL_DEBUG, "End of %s()", "collect_perfstat");
}

double average_perf_counter(const perf_counter_entry_t* entry, int window)
{
    if (entry->status.load(std::memory_order_acquire) != COUNTER_ACTIVE || window > entry->interval)
        return 0.0;

    // Read once: the collector may move them meanwhile, and a ring just emptied must not
    // be divided by zero or indexed at -1.
    const int count = entry->history_count.load(std::memory_order_relaxed);
    if (count <= 0)
        return 0.0;
    if (window == 0)
        return entry->history_sum.load(std::memory_order_relaxed) / count;

    const int index = entry->history_index.load(std::memory_order_relaxed);
    if (index < 0 || index >= entry->interval)
        return 0.0;
    const int n = count < window ? count : window;
    double sum = 0.0;
    for (int i = 0, slot = index; i < n; i++) {
        sum += entry->history[slot].load(std::memory_order_relaxed);
        slot = slot == 0 ? entry->interval - 1 : slot - 1;
    }
    return sum / n;
}

void clear_perf_counter_list()
{
    named_mutex_lock(&perfstat_mutex);
    perf_counter_entry_t* e = perf_counter_list.exchange(nullptr);
    while (e != nullptr) {
        perf_counter_entry_t* next = e->next.load();
        free_entry(e);
        e = next;
    }
    for (perf_counter_entry_t* dropped : dropped_entries)
        free_entry(dropped);
    dropped_entries.clear();
    named_mutex_unlock(&perfstat_mutex);
}

void shutdown_perf_collector()
{
    if (!perf_collector_is_running())
        return;

    {
        std::lock_guard<std::mutex> lock(query_lock);
        for (perf_counter_entry_t* e = perf_counter_list.load(); e != nullptr; e = e->next.load()) {
            if (e->pdh_counter != nullptr) {
                pdh_remove_counter(e->pdh_counter);
                e->pdh_counter = nullptr;
            }
        }
        pdh_close_query(perf_query.exchange(nullptr));
        clear_perf_counter_list();
    }
    named_mutex_destroy(&perfstat_mutex);
}
