// Our counter provider for Linux: the PDH calls the agent makes, answered from /proc with the
// semantics the collector relies on (rate counters need two samples, instantaneous ones one).

#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vlkcommon/meminfo.h"
#include "vlkcommon/utf16.h"
#include "vlkperf/pdh_api.h"
#include "vlkperf/perf_access.h"

namespace {

// FILETIME counts in steps of 100 nanoseconds, so one second is ten million units.
constexpr int64_t FILETIME_UNITS_PER_SECOND = 10000000;
// The distance from 1601-01-01 to 1970-01-01 in FILETIME units: 11644473600 seconds times ten
// million.
constexpr int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL;

// The kind selects the data source in fill_sample and the formula in calculate; a new kind needs a
// case in the former and a row in counter_defs.
enum counter_kind_t {
    KIND_PROCESSOR_TIME,
    KIND_QUEUE_LENGTH,
    KIND_UP_TIME,
    KIND_PROCESSES,
    KIND_THREADS,
    KIND_AVAILABLE_BYTES,
    KIND_TOTAL_SESSIONS,
};

// One row of the index-to-name table that linux_lookup_perf_name_by_index searches from top to
// bottom.
struct perf_name_t {
    uint32_t index;
    const char* name;
};

// The indexes of the names the agent asks for, as the system numbers them.
constexpr perf_name_t perf_names[] = {
    {2, "System"},
    {4, "Memory"},
    {6, "% Processor Time"},
    {44, "Processor Queue Length"},
    {238, "Processor"},
    {248, "Processes"},
    {250, "Threads"},
    {674, "System Up Time"},
    {1380, "Available Bytes"},
    {2176, "Terminal Services"},
    {2178, "Total Sessions"},
};

// Maps an object and counter name pair to the kind that produces its value.
struct counter_def_t {
    const char* object;
    const char* counter;
    counter_kind_t kind;
};

// An object may fill several rows, as "System" does, so resolve_path must look past the first row
// whose object matches. Names are compared without regard to ASCII case.
constexpr counter_def_t counter_defs[] = {
    {"Processor", "% Processor Time", KIND_PROCESSOR_TIME},
    {"System", "Processor Queue Length", KIND_QUEUE_LENGTH},
    {"System", "System Up Time", KIND_UP_TIME},
    {"System", "Processes", KIND_PROCESSES},
    {"System", "Threads", KIND_THREADS},
    {"Memory", "Available Bytes", KIND_AVAILABLE_BYTES},
    {"Terminal Services", "Total Sessions", KIND_TOTAL_SESSIONS},
};

// Negative, so it cannot collide with a processor number taken from a path or from /proc/stat.
constexpr int CPU_TOTAL = -1;

struct linux_query_t;

// A counter belongs to the query it was added to, and the back pointer lets linux_remove_counter
// unlink it. Only the latest sample is kept, so a caller that wants a rate must save the earlier
// one itself before collecting again.
struct linux_counter_t {
    linux_query_t* query = nullptr;
    counter_kind_t kind = KIND_PROCESSOR_TIME;
    int cpu = CPU_TOTAL;
    pdh_raw_counter_t raw;
};

// Owns its counters through plain pointers: they are deleted either one by one in
// linux_remove_counter or together in linux_close_query.
struct linux_query_t {
    std::vector<linux_counter_t*> counters;
};

// Handles are checked against the live ones so that a stale handle is refused, not followed.
std::mutex provider_lock;
// Holds the addresses of queries and counters alike. Read and changed only with provider_lock
// held.
std::set<const void*> live_handles;

// Cumulative clock ticks, meaningful as a difference between two readings. `present` tells a
// processor that was listed from a gap left when the vector grew.
struct cpu_times_t {
    int64_t busy = 0;
    int64_t total = 0;
    bool present = false;
};

// One reading of the sources a collection needs.
struct proc_snapshot_t {
    // Stays false when /proc/stat could not be read or had no usable total line; fill_sample turns
    // that into an invalid sample.
    bool stat_ok = false;
    cpu_times_t total;
    std::vector<cpu_times_t> cpus;
    int64_t procs_running = 0;
};

// Folds only A to Z, so "PROCESSOR" matches "Processor" while other characters must be identical.
// Lengths are compared first, which keeps a[i] in range.
bool equal_ascii_nocase(const std::u16string& a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; i++) {
        char16_t x = a[i];
        char y = b[i];
        if (x >= u'A' && x <= u'Z')
            x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != static_cast<unsigned char>(y))
            return false;
    }
    return true;
}

// Succeeds only if the aggregate "cpu" line was parsed. A missing procs_running line is not an
// error and leaves that field at 0.
bool read_proc_stat(proc_snapshot_t* snapshot)
{
    FILE* f = std::fopen("/proc/stat", "re");
    if (f == nullptr)
        return false;
    // A line longer than the buffer arrives in pieces, and pieces that start with neither prefix
    // are skipped.
    char line[1024];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, "cpu", 3) == 0) {
            unsigned long long v[8] = {};
            int cpu = CPU_TOTAL;
            const char* fields = line + 3;
            // A space after "cpu" marks the aggregate line. For "cpu3 10 0 5 85" the number is 3
            // and `fields` moves on to " 10 0 5 85".
            if (*fields != ' ') {
                char* end = nullptr;
                long n = std::strtol(fields, &end, 10);
                // The upper bound also limits how far the vector below can be made to grow.
                if (end == fields || n < 0 || n > 65535)
                    continue;
                cpu = static_cast<int>(n);
                fields = end;
            }
            // The first four columns are required; later ones that are absent keep the zero from
            // the initialiser.
            if (std::sscanf(fields, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                            &v[5], &v[6], &v[7]) < 4)
                continue;
            // user nice system idle iowait irq softirq steal; guest time is already in user.
            cpu_times_t times;
            for (unsigned long long x : v)
                times.total += static_cast<int64_t>(x);
            // Idle and iowait both count as not busy. The columns 10 0 5 80 5 0 0 0 give a total
            // of 100 and a busy time of 15.
            times.busy = times.total - static_cast<int64_t>(v[3]) - static_cast<int64_t>(v[4]);
            times.present = true;
            if (cpu == CPU_TOTAL) {
                snapshot->total = times;
            } else {
                // The index is the processor number, so gaps are possible: with only cpu0 and cpu2
                // listed the size is 3 and entry 1 has `present` false.
                if (snapshot->cpus.size() <= static_cast<size_t>(cpu))
                    snapshot->cpus.resize(static_cast<size_t>(cpu) + 1);
                snapshot->cpus[static_cast<size_t>(cpu)] = times;
            }
        } else if (std::strncmp(line, "procs_running ", 14) == 0) {
            snapshot->procs_running = std::strtoll(line + 14, nullptr, 10);
        }
    }
    std::fclose(f);
    snapshot->stat_ok = snapshot->total.present;
    return snapshot->stat_ok;
}

// The number of scheduling entities (threads) from the fourth field of /proc/loadavg.
bool read_thread_count(int64_t* threads)
{
    FILE* f = std::fopen("/proc/loadavg", "re");
    if (f == nullptr)
        return false;
    double l1, l5, l15;
    long long running, total;
    // In "0.10 0.20 0.30 2/345 6789" the value wanted is 345, the number after the slash. All five
    // conversions must succeed before it is stored.
    int n = std::fscanf(f, "%lf %lf %lf %lld/%lld", &l1, &l5, &l15, &running, &total);
    std::fclose(f);
    if (n != 5)
        return false;
    *threads = total;
    return true;
}

// Fails if the file cannot be read or yields no available figure. The result is capped at
// INT64_MAX because raw counter values are signed.
bool read_available_bytes(int64_t* bytes)
{
    meminfo_t info;
    if (!read_meminfo(MEMINFO_PATH, &info))
        return false;
    const std::optional<uint64_t> available = meminfo_available(info);
    if (!available.has_value())
        return false;
    *bytes = static_cast<int64_t>(std::min<uint64_t>(*available, INT64_MAX));
    return true;
}

// Each process has a directory in /proc named by its number, so only names made entirely of digits
// count; "self" and "meminfo" do not.
bool count_processes(int64_t* processes)
{
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return false;
    int64_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // An empty name would pass the digit test below, which starts out true.
        if (*name == '\0')
            continue;
        bool digits = true;
        for (const char* p = name; *p != '\0'; p++)
            digits = digits && *p >= '0' && *p <= '9';
        if (digits)
            count++;
    }
    closedir(dir);
    *processes = count;
    return true;
}

// Logged-in user sessions: login records whose process is still alive (stale records stay
// behind after a crash or in containers).
int64_t count_sessions()
{
    int64_t count = 0;
    // Rewinds the login records, whose read position is shared by the whole process. Collections
    // run under provider_lock, so two of them cannot disturb each other here.
    setutxent();
    while (const utmpx* record = getutxent()) {
        if (record->ut_type != USER_PROCESS)
            continue;
        // Signal 0 delivers nothing and only checks existence; EPERM means the process exists but
        // belongs to someone else. The pid must be positive because kill treats 0 and negative
        // values as process groups.
        if (record->ut_pid > 0 && (kill(record->ut_pid, 0) == 0 || errno == EPERM))
            count++;
    }
    endutxent();
    return count;
}

// Wall clock time as a FILETIME: 1 second and 500 nanoseconds after the Unix epoch gives
// 116444736010000005. The clock can be set back, but calculate works from tick totals and does not
// use this stamp.
uint64_t filetime_now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(FILETIME_UNIX_EPOCH + static_cast<int64_t>(now.tv_sec) * FILETIME_UNITS_PER_SECOND +
                                 now.tv_nsec / 100);
}

// Which CPUs exist now: "_Total" always, numbered instances while /proc/stat lists them.
bool cpu_instance_exists(int cpu)
{
    if (cpu == CPU_TOTAL)
        return true;
    // Takes a fresh reading rather than a cached one, since processors can go on and offline. The
    // size check must precede the index.
    proc_snapshot_t snapshot;
    return read_proc_stat(&snapshot) && static_cast<size_t>(cpu) < snapshot.cpus.size() &&
           snapshot.cpus[static_cast<size_t>(cpu)].present;
}

bool is_local_machine(const std::u16string& machine)
{
    // Drops the two leading backslashes, so "\\localhost" becomes "localhost". The argument must
    // have at least two characters, or substr throws.
    std::u16string name = machine.substr(2);
    if (name == u"." || equal_ascii_nocase(name, "localhost"))
        return true;
    // The last byte is kept out of the call and stays zero, because a truncated host name may come
    // back without a terminator.
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0)
        return false;
    return equal_ascii_nocase(name, host);
}

// Resolves a path to a counter of ours, or the status PDH gives for it.
pdh_status_t resolve_path(const char16_t* path, counter_kind_t* kind, int* cpu)
{
    pdh_counter_path_elements_t elements;
    if (path == nullptr || PDH_CSTATUS_VALID_DATA != parse_counter_path(path, &elements))
        return PDH_CSTATUS_BAD_COUNTERNAME;
    if (elements.machine_name && !is_local_machine(*elements.machine_name))
        return PDH_CSTATUS_NO_MACHINE;

    // Separates two failures: "System" with an unlisted counter gives PDH_CSTATUS_NO_COUNTER,
    // while an unlisted object gives PDH_CSTATUS_NO_OBJECT.
    bool object_known = false;
    const counter_def_t* def = nullptr;
    for (const counter_def_t& candidate : counter_defs) {
        if (!equal_ascii_nocase(*elements.object_name, candidate.object))
            continue;
        object_known = true;
        if (equal_ascii_nocase(*elements.counter_name, candidate.counter)) {
            def = &candidate;
            break;
        }
    }
    if (!object_known)
        return PDH_CSTATUS_NO_OBJECT;
    if (def == nullptr)
        return PDH_CSTATUS_NO_COUNTER;

    *kind = def->kind;
    *cpu = CPU_TOTAL;
    if (def->kind != KIND_PROCESSOR_TIME) {
        // Objects of a single instance take none.
        return elements.instance_name ? PDH_CSTATUS_NO_INSTANCE : PDH_CSTATUS_VALID_DATA;
    }

    // Processor time needs a plain instance, "_Total" or a number, with no parent and no index
    // other than 0.
    if (!elements.instance_name || elements.parent_instance || elements.instance_index != 0)
        return PDH_CSTATUS_NO_INSTANCE;
    const std::u16string& instance = *elements.instance_name;
    if (equal_ascii_nocase(instance, "_Total"))
        return PDH_CSTATUS_VALID_DATA;
    // Five digits at most keep the value at 99999 or below, so the multiplication cannot overflow.
    if (instance.empty() || instance.size() > 5)
        return PDH_CSTATUS_NO_INSTANCE;
    int number = 0;
    for (char16_t c : instance) {
        if (c < u'0' || c > u'9')
            return PDH_CSTATUS_NO_INSTANCE;
        // Builds the number digit by digit: "12" gives 1, then 1 * 10 + 2 = 12. Leading zeros are
        // accepted, so "01" means processor 1.
        number = number * 10 + (c - u'0');
    }
    if (!cpu_instance_exists(number))
        return PDH_CSTATUS_NO_INSTANCE;
    *cpu = number;
    return PDH_CSTATUS_VALID_DATA;
}

// A rate is worked out from two samples; the other kinds can be read from a single one.
bool is_rate(counter_kind_t kind)
{
    return kind == KIND_PROCESSOR_TIME;
}

// The handle is the address of the new query. It becomes valid once it is in live_handles and
// stays so until linux_close_query.
pdh_status_t linux_open_query(pdh_query_t* query)
{
    if (query == nullptr)
        return PDH_INVALID_ARGUMENT;
    auto* created = new linux_query_t;
    std::lock_guard<std::mutex> guard(provider_lock);
    live_handles.insert(created);
    *query = created;
    return PDH_CSTATUS_VALID_DATA;
}

pdh_status_t linux_add_counter(pdh_query_t query, const char16_t* path, pdh_counter_t* counter)
{
    if (counter == nullptr)
        return PDH_INVALID_ARGUMENT;
    counter_kind_t kind;
    int cpu;
    // Resolved before taking the lock, as this may read /proc/stat and touches no shared state. A
    // bad path is therefore reported ahead of a bad query handle.
    pdh_status_t status = resolve_path(path, &kind, &cpu);
    if (status != PDH_CSTATUS_VALID_DATA)
        return status;

    std::lock_guard<std::mutex> guard(provider_lock);
    // A null query is refused here too, because null is never put into the set.
    if (live_handles.count(query) == 0)
        return PDH_INVALID_HANDLE;
    auto* owner = static_cast<linux_query_t*>(query);
    auto* created = new linux_counter_t;
    created->query = owner;
    created->kind = kind;
    created->cpu = cpu;
    // No sample until the first collection.
    created->raw.c_status = PDH_CSTATUS_INVALID_DATA;
    owner->counters.push_back(created);
    live_handles.insert(created);
    *counter = created;
    return PDH_CSTATUS_VALID_DATA;
}

// Runs the same resolution as adding a counter and discards the kind and processor, so both give
// the same status for a path unless the processors change in between.
pdh_status_t linux_validate_path(const char16_t* path)
{
    counter_kind_t kind;
    int cpu;
    return resolve_path(path, &kind, &cpu);
}

pdh_status_t linux_remove_counter(pdh_counter_t counter)
{
    std::lock_guard<std::mutex> guard(provider_lock);
    if (counter == nullptr || live_handles.count(counter) == 0)
        return PDH_INVALID_HANDLE;
    auto* removed = static_cast<linux_counter_t*>(counter);
    // The query must forget the counter before it is deleted, or the next collection would follow
    // a dangling pointer.
    std::erase(removed->query->counters, removed);
    live_handles.erase(removed);
    delete removed;
    return PDH_CSTATUS_VALID_DATA;
}

pdh_status_t linux_close_query(pdh_query_t query)
{
    std::lock_guard<std::mutex> guard(provider_lock);
    if (query == nullptr || live_handles.count(query) == 0)
        return PDH_INVALID_HANDLE;
    auto* closed = static_cast<linux_query_t*>(query);
    // Counters still in the query go with it, and their handles leave the live set, so a later
    // linux_remove_counter on one returns PDH_INVALID_HANDLE.
    for (linux_counter_t* counter : closed->counters) {
        live_handles.erase(counter);
        delete counter;
    }
    live_handles.erase(closed);
    delete closed;
    return PDH_CSTATUS_VALID_DATA;
}

// Replaces the counter's sample, also when reading fails, so an old value is not mistaken for a
// new one. The caller holds provider_lock.
void fill_sample(linux_counter_t* counter, const proc_snapshot_t& snapshot, uint64_t stamp)
{
    pdh_raw_counter_t raw;
    raw.time_stamp = stamp;
    raw.c_status = PDH_CSTATUS_VALID_DATA;
    bool ok = true;
    switch (counter->kind) {
    case KIND_PROCESSOR_TIME: {
        const cpu_times_t* times = nullptr;
        if (counter->cpu == CPU_TOTAL)
            times = snapshot.stat_ok ? &snapshot.total : nullptr;
        else if (static_cast<size_t>(counter->cpu) < snapshot.cpus.size() &&
                 snapshot.cpus[static_cast<size_t>(counter->cpu)].present)
            times = &snapshot.cpus[static_cast<size_t>(counter->cpu)];
        // With a good snapshot a missing processor is a missing instance; without one nothing can
        // be said about the processor and the data is merely invalid.
        if (times == nullptr) {
            // A processor taken offline.
            raw.c_status = snapshot.stat_ok ? PDH_CSTATUS_NO_INSTANCE : PDH_CSTATUS_INVALID_DATA;
        } else {
            raw.first_value = times->busy;
            raw.second_value = times->total;
        }
        break;
    }
    case KIND_QUEUE_LENGTH:
        // Runnable threads waiting for a processor: the reading thread itself is not load.
        ok = snapshot.stat_ok;
        // Subtracts the reader itself: 4 running gives 3. The floor of 0 covers a reading of 0.
        raw.first_value = std::max<int64_t>(snapshot.procs_running - 1, 0);
        break;
    case KIND_UP_TIME: {
        timespec boot{};
        ok = clock_gettime(CLOCK_BOOTTIME, &boot) == 0;
        // The value is in 100-nanosecond units and the second value is the units per second, so
        // calculate gets seconds by dividing: 125000000 / 10000000 is 12.5. CLOCK_BOOTTIME also
        // counts time spent suspended.
        raw.first_value = static_cast<int64_t>(boot.tv_sec) * FILETIME_UNITS_PER_SECOND + boot.tv_nsec / 100;
        raw.second_value = FILETIME_UNITS_PER_SECOND;
        break;
    }
    case KIND_PROCESSES:
        ok = count_processes(&raw.first_value);
        break;
    case KIND_THREADS:
        ok = read_thread_count(&raw.first_value);
        break;
    case KIND_AVAILABLE_BYTES:
        ok = read_available_bytes(&raw.first_value);
        break;
    case KIND_TOTAL_SESSIONS:
        raw.first_value = count_sessions();
        break;
    }
    // One place marks failure for the kinds that set `ok`; processor time sets its own status
    // above.
    if (!ok)
        raw.c_status = PDH_CSTATUS_INVALID_DATA;
    counter->raw = raw;
}

pdh_status_t linux_collect_query_data(pdh_query_t query)
{
    // Held for the whole collection, so no counter can be removed while the loop runs. Other calls
    // that need the lock wait for the /proc reads to end.
    std::lock_guard<std::mutex> guard(provider_lock);
    if (query == nullptr || live_handles.count(query) == 0)
        return PDH_INVALID_HANDLE;
    auto* collected = static_cast<linux_query_t*>(query);
    if (collected->counters.empty())
        return PDH_NO_DATA;

    // /proc/stat serves several counters: read it once per collection.
    proc_snapshot_t snapshot;
    bool needs_stat = std::any_of(collected->counters.begin(), collected->counters.end(), [](const linux_counter_t* c) {
        return c->kind == KIND_PROCESSOR_TIME || c->kind == KIND_QUEUE_LENGTH;
    });
    // The result can be ignored because stat_ok in the snapshot carries the failure to
    // fill_sample.
    if (needs_stat)
        read_proc_stat(&snapshot);

    // One stamp for all counters of the query, so their samples belong to the same moment.
    uint64_t stamp = filetime_now();
    for (linux_counter_t* counter : collected->counters)
        fill_sample(counter, snapshot, stamp);
    // Success means the collection ran, not that each counter has data; a failed source shows in
    // that counter's own c_status.
    return PDH_CSTATUS_VALID_DATA;
}

// Copies out the latest sample. Before the first collection the call still succeeds, but the copy
// has the status PDH_CSTATUS_INVALID_DATA.
pdh_status_t linux_get_raw_counter_value(pdh_counter_t counter, pdh_raw_counter_t* raw)
{
    std::lock_guard<std::mutex> guard(provider_lock);
    if (counter == nullptr || live_handles.count(counter) == 0)
        return PDH_INVALID_HANDLE;
    if (raw == nullptr)
        return PDH_INVALID_ARGUMENT;
    *raw = static_cast<const linux_counter_t*>(counter)->raw;
    return PDH_CSTATUS_VALID_DATA;
}

// Turns samples into a number and writes *value only on success. For processor time, going from
// busy 100 and total 1000 to busy 150 and total 1200 gives 50 / 200, or 25 percent.
pdh_status_t calculate(counter_kind_t kind, const pdh_raw_counter_t& current, const pdh_raw_counter_t* older,
                       double* value)
{
    if (!pdh_status_is_valid(current.c_status))
        return current.c_status;
    if (!is_rate(kind)) {
        *value = kind == KIND_UP_TIME ? static_cast<double>(current.first_value) / static_cast<double>(current.second_value)
                                      : static_cast<double>(current.first_value);
        return PDH_CSTATUS_VALID_DATA;
    }
    // After only one collection there is nothing to subtract, so a rate is not available yet.
    if (older == nullptr || !pdh_status_is_valid(older->c_status))
        return PDH_CSTATUS_INVALID_DATA;
    int64_t total = current.second_value - older->second_value;
    int64_t busy = current.first_value - older->first_value;
    if (total < 0)
        return PDH_CALC_NEGATIVE_DENOMINATOR;
    // Both samples fell within the same clock tick; leaving here avoids dividing by zero.
    if (total == 0)
        return PDH_CSTATUS_INVALID_DATA;
    // Busy can also grow more than total when iowait drops between readings: with busy up 10 and
    // total up 8 the ratio is 125 percent, which the cap below brings to 100.
    if (busy < 0)
        return PDH_CALC_NEGATIVE_VALUE;
    *value = std::min(100.0, 100.0 * static_cast<double>(busy) / static_cast<double>(total));
    return PDH_CSTATUS_VALID_DATA;
}

pdh_status_t linux_calculate_counter_from_raw_value(pdh_counter_t counter, uint32_t format,
                                                    const pdh_raw_counter_t* current, const pdh_raw_counter_t* older,
                                                    pdh_fmt_countervalue_t* value)
{
    counter_kind_t kind;
    {
        // The lock covers only the handle check and the copy of the kind. The samples belong to
        // the caller, so the arithmetic runs without it and the counter may be removed meanwhile.
        std::lock_guard<std::mutex> guard(provider_lock);
        if (counter == nullptr || live_handles.count(counter) == 0)
            return PDH_INVALID_HANDLE;
        kind = static_cast<const linux_counter_t*>(counter)->kind;
    }
    if (format != PDH_FMT_DOUBLE || current == nullptr || value == nullptr)
        return PDH_INVALID_ARGUMENT;
    double result = 0.0;
    pdh_status_t status = calculate(kind, *current, older, &result);
    // The status goes into the result as well as the return value, with 0.0 as the number on
    // failure. A bad handle or argument returns earlier and leaves *value untouched.
    value->c_status = status;
    value->double_value = status == PDH_CSTATUS_VALID_DATA ? result : 0.0;
    return status;
}

// Sizes are in characters and include the terminator, so "System" needs 7. A null or short buffer
// gets PDH_MORE_DATA with the needed size in *size and nothing copied, which lets a caller ask
// first and then call again.
pdh_status_t copy_out(const std::u16string& text, char16_t* buffer, uint32_t* size)
{
    if (size == nullptr)
        return PDH_INVALID_ARGUMENT;
    uint32_t needed = static_cast<uint32_t>(text.size() + 1);
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return PDH_MORE_DATA;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
    *size = needed;
    return PDH_CSTATUS_VALID_DATA;
}

// Names are stored as UTF-8 and widened on the way out. An index outside the table gives
// PDH_INVALID_ARGUMENT, whatever the buffer.
pdh_status_t linux_lookup_perf_name_by_index(uint32_t index, char16_t* buffer, uint32_t* size)
{
    for (const perf_name_t& entry : perf_names) {
        if (entry.index == index)
            return copy_out(utf8_to_utf16(entry.name), buffer, size);
    }
    return PDH_INVALID_ARGUMENT;
}

// Builds the whole path first, so a failure in building it leaves the buffer and *size unchanged.
pdh_status_t linux_make_counter_path(const pdh_counter_path_elements_t* elements, char16_t* buffer, uint32_t* size)
{
    std::u16string path;
    pdh_status_t status = build_counter_path(elements, &path);
    if (status != PDH_CSTATUS_VALID_DATA)
        return status;
    return copy_out(path, buffer, size);
}

struct status_text_t {
    pdh_status_t status;
    const char* text;
};

// Searched by linux_error_text; a status without a row here still gets a text, with the general
// message.
constexpr status_text_t status_texts[] = {
    {PDH_CSTATUS_VALID_DATA, "The returned data is valid."},
    {PDH_CSTATUS_NEW_DATA, "The return data value is valid and different from the last sample."},
    {PDH_CSTATUS_NO_MACHINE, "Unable to connect to the specified computer."},
    {PDH_CSTATUS_NO_INSTANCE, "The specified instance is not present."},
    {PDH_MORE_DATA, "There is more data to return than would fit in the supplied buffer."},
    {PDH_NO_DATA, "No data to return."},
    {PDH_CALC_NEGATIVE_DENOMINATOR, "A counter with a negative denominator value was detected."},
    {PDH_CALC_NEGATIVE_VALUE, "A counter with a negative value was detected."},
    {PDH_CSTATUS_NO_OBJECT, "The specified object is not found on the system."},
    {PDH_CSTATUS_NO_COUNTER, "The specified counter could not be found."},
    {PDH_CSTATUS_INVALID_DATA, "The returned data is not valid."},
    {PDH_INVALID_HANDLE, "The handle is not a valid performance data object."},
    {PDH_INVALID_ARGUMENT, "A required argument is missing or incorrect."},
    {PDH_CSTATUS_BAD_COUNTERNAME, "Unable to parse the counter path."},
    {PDH_INSUFFICIENT_BUFFER, "The buffer is too small."},
};

// The status code is always printed in front, so an unlisted status can still be identified.
const char* linux_error_text(pdh_status_t status)
{
    static thread_local char text[256];
    const char* message = "unknown performance data status";
    for (const status_text_t& entry : status_texts) {
        if (entry.status == status)
            message = entry.text;
    }
    std::snprintf(text, sizeof(text), "[0x%08lX] %s", static_cast<unsigned long>(status), message);
    return text;
}

// The entries are matched to the fields of pdh_api_t by position, so their order must follow that
// struct. Several fields have the same function type, and swapping two of those would still
// compile.
constexpr pdh_api_t linux_pdh_api = {
    linux_open_query,
    linux_add_counter,
    linux_validate_path,
    linux_remove_counter,
    linux_close_query,
    linux_collect_query_data,
    linux_get_raw_counter_value,
    linux_calculate_counter_from_raw_value,
    linux_lookup_perf_name_by_index,
    linux_make_counter_path,
    linux_error_text,
    // Our provider's names are the English ones: an English path is an ordinary one here.
    linux_add_counter,
    linux_validate_path,
};

}  // namespace

// The table has static storage: the pointer stays good for the life of the program and must not be
// freed.
const pdh_api_t* platform_pdh_api()
{
    return &linux_pdh_api;
}
