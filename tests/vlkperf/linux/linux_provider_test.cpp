/*
 * Drives the performance provider on a live Linux system and compares its values with /proc or
 * with plausible bounds. A reading goes from an open query with a counter added, through a
 * collection and a raw sample, to a calculated value. Rate counters need two raw samples for that
 * last step, instantaneous ones need one. The other tests cover refused paths, handles used after
 * removal or closing, numeric names and error texts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <atomic>
#include "vlkcommon/result_codes.h"
#include "vlkcommon/utf16.h"
#include "vlkperf/pdh_api.h"
#include "vlkperf/perf_access.h"

namespace {

// One counter in a query of its own, read through the provider's calls.
struct one_counter_t {
    pdh_query_t query = nullptr;
    pdh_counter_t counter = nullptr;

    explicit one_counter_t(const char16_t* path)
    {
        // EXPECT rather than ASSERT, because the fatal form contains a return statement that does
        // not compile in a constructor.
        EXPECT_EQ(0u, pdh_open_query(&query));
        EXPECT_EQ(0u, pdh_add_counter(query, path, &counter));
    }
    // Closing the query also ends its counter, so the counter is not removed by itself.
    ~one_counter_t() { EXPECT_EQ(0u, pdh_close_query(query)); }

    // Each call makes a new collection, so two calls give the two points in time a rate needs. The
    // status inside the sample is checked apart from the return codes, since a read can succeed
    // and still deliver a sample without valid data.
    pdh_raw_counter_t sample()
    {
        pdh_raw_counter_t raw;
        EXPECT_EQ(0u, pdh_collect_query_data(query));
        EXPECT_EQ(0u, pdh_get_raw_counter_value(counter, &raw));
        EXPECT_EQ(0u, raw.c_status);
        return raw;
    }

    // Passes no older sample, so this suits instantaneous counters; a rate counter would answer
    // PDH_CSTATUS_INVALID_DATA.
    double value()
    {
        pdh_raw_counter_t raw = sample();
        pdh_fmt_countervalue_t v;
        EXPECT_EQ(0u, pdh_calculate_counter_from_raw_value(counter, PDH_FMT_DOUBLE, &raw, nullptr, &v));
        return v.double_value;
    }
};

// Reads the first number of /proc/uptime, the seconds since boot, or gives -1 when the file cannot
// be opened.
double proc_uptime()
{
    double up = -1;
    FILE* f = std::fopen("/proc/uptime", "r");
    if (f != nullptr) {
        EXPECT_EQ(1, std::fscanf(f, "%lf", &up));
        std::fclose(f);
    }
    return up;
}

// Takes the key without its colon and returns the number as written, or -1 when no line has that
// name. For "MemTotal: 16384 kB" the name read is "MemTotal:" and the value 16384.
long long meminfo_kb(const char* key)
{
    std::ifstream in("/proc/meminfo");
    std::string name;
    long long value;
    std::string unit;
    while (in >> name >> value) {
        // Takes the rest of the line, unit included, so the next read starts at a name.
        std::getline(in, unit);
        if (name == std::string(key) + ":")
            return value;
    }
    return -1;
}

TEST(LinuxProvider, ProcessorTimeIsARateCounter)
{
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_GT(cpus, 0);
    // With 8 processors online the second path names Processor(7). The third repeats the first in
    // other letter case, which has to make no difference.
    const std::u16string paths[] = {u"\\Processor(_Total)\\% Processor Time",
                                    u"\\Processor(" + utf8_to_utf16(std::to_string(cpus - 1).c_str()) + u")\\% Processor Time",
                                    u"\\processor(_total)\\% PROCESSOR TIME"};
    for (const std::u16string& path : paths) {
        SCOPED_TRACE(utf16_to_utf8(path.c_str()));
        one_counter_t c(path.c_str());
        pdh_raw_counter_t first = c.sample();
        pdh_fmt_countervalue_t v;
        EXPECT_EQ(PDH_CSTATUS_INVALID_DATA,
                  pdh_calculate_counter_from_raw_value(c.counter, PDH_FMT_DOUBLE, &first, nullptr, &v));
        EXPECT_EQ(PDH_CSTATUS_INVALID_DATA, v.c_status);

        // Gives the rate a time span to divide by; equal times lead to the refusal tested at the
        // end.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pdh_raw_counter_t second = c.sample();
        EXPECT_GT(second.time_stamp, first.time_stamp);
        EXPECT_EQ(0u, pdh_calculate_counter_from_raw_value(c.counter, PDH_FMT_DOUBLE, &second, &first, &v));
        EXPECT_EQ(0u, v.c_status);
        EXPECT_GE(v.double_value, 0.0);
        EXPECT_LE(v.double_value, 100.0);

        // Samples given the wrong way round: the time base went backwards.
        EXPECT_EQ(PDH_CALC_NEGATIVE_DENOMINATOR,
                  pdh_calculate_counter_from_raw_value(c.counter, PDH_FMT_DOUBLE, &first, &second, &v));
        // The same sample twice: no time has passed, so there is no rate yet.
        EXPECT_EQ(PDH_CSTATUS_INVALID_DATA,
                  pdh_calculate_counter_from_raw_value(c.counter, PDH_FMT_DOUBLE, &second, &second, &v));
    }
}

TEST(LinuxProvider, BusyThreadShowsInProcessorTime)
{
    one_counter_t c(u"\\Processor(_Total)\\% Processor Time");
    pdh_raw_counter_t first = c.sample();
    std::atomic<bool> stop{false};
    std::thread spin([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Taken before the stop, so the thread is still spinning when the measured span ends.
    pdh_raw_counter_t second = c.sample();
    stop = true;
    spin.join();
    pdh_fmt_countervalue_t v;
    // A fatal check may come only after the join: returning with a joinable thread would end the
    // process through std::terminate.
    ASSERT_EQ(0u, pdh_calculate_counter_from_raw_value(c.counter, PDH_FMT_DOUBLE, &second, &first, &v));
    // One busy thread of N processors is at least a share of 100 / N, less scheduling noise.
    double share = 100.0 / static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
    // With 4 processors the share is 25 and the value has to reach 12.5.
    EXPECT_GE(v.double_value, share * 0.5);
}

TEST(LinuxProvider, InstantaneousCountersReadProc)
{
    one_counter_t processes(u"\\System\\Processes");
    one_counter_t threads(u"\\System\\Threads");
    one_counter_t queue(u"\\System\\Processor Queue Length");
    one_counter_t available(u"\\Memory\\Available Bytes");
    one_counter_t sessions(u"\\Terminal Services\\Total Sessions");

    double n_processes = processes.value();
    EXPECT_GE(n_processes, 1.0);
    EXPECT_GE(threads.value(), n_processes);
    EXPECT_GE(queue.value(), 0.0);
    EXPECT_LE(queue.value(), 4096.0);
    EXPECT_GE(sessions.value(), 0.0);

    double bytes = available.value();
    EXPECT_GT(bytes, 0.0);
    EXPECT_LE(bytes, static_cast<double>(meminfo_kb("MemTotal")) * 1024.0);
    long long expected = meminfo_kb("MemAvailable");
    // Without a MemAvailable line the helper gives -1 and the comparison is skipped. The 64 MiB of
    // slack cover memory used or freed between the two reads.
    if (expected > 0) {
        EXPECT_NEAR(static_cast<double>(expected) * 1024.0, bytes, 64.0 * 1024 * 1024);
    }
}

TEST(LinuxProvider, UpTimeMatchesProcUptime)
{
    one_counter_t c(u"\\System\\System Up Time");
    double up = c.value();
    EXPECT_NEAR(proc_uptime(), up, 1.0);

    double once = -1;
    EXPECT_EQ(0u, read_counter_value_once("PERF_COUNTER", "\\System\\System Up Time", &once));
    EXPECT_NEAR(proc_uptime(), once, 1.0);
}

TEST(LinuxProvider, RefusesUnknownPathsAsPdhDoes)
{
    char host[256] = {};
    // One byte less than the zeroed buffer is offered, so the name stays terminated even when it
    // fills the space.
    ASSERT_EQ(0, gethostname(host, sizeof(host) - 1));
    std::u16string own_machine = u"\\\\" + utf8_to_utf16(host) + u"\\System\\Threads";

    struct refusal_case {
        std::u16string path;
        pdh_status_t expected;
    };
    // The path \2\674 is refused because the provider does not translate indexes;
    // check_counter_path does that beforehand. Processor needs an instance and System must not
    // have one. A processor with a parent or with "#1" is refused too. A counter known under
    // another object counts as missing.
    const refusal_case cases[] = {
        {u"\\NoSuchObject\\Threads", PDH_CSTATUS_NO_OBJECT},
        {u"\\2\\674", PDH_CSTATUS_NO_OBJECT},
        {u"\\System\\NoSuchCounter", PDH_CSTATUS_NO_COUNTER},
        {u"\\Memory\\% Processor Time", PDH_CSTATUS_NO_COUNTER},
        {u"\\Processor(99999)\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
        {u"\\Processor(x)\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
        {u"\\Processor\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
        {u"\\Processor(p/0)\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
        {u"\\Processor(0#1)\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
        {u"\\System(0)\\Threads", PDH_CSTATUS_NO_INSTANCE},
        {u"\\\\no-such-machine-here\\System\\Threads", PDH_CSTATUS_NO_MACHINE},
        {u"System\\Threads", PDH_CSTATUS_BAD_COUNTERNAME},
        {u"\\\\localhost\\System\\Threads", 0},
        {own_machine, 0},
        {u"\\Processor(0)\\% Processor Time", 0},
    };
    pdh_query_t query = nullptr;
    ASSERT_EQ(0u, pdh_open_query(&query));
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.path.c_str()));
        // Validation and adding have to give the same answer, and a refused add has to leave the
        // handle null.
        EXPECT_EQ(c.expected, pdh_validate_path(c.path.c_str()));
        pdh_counter_t counter = nullptr;
        EXPECT_EQ(c.expected, pdh_add_counter(query, c.path.c_str(), &counter));
        EXPECT_EQ(c.expected == 0, counter != nullptr);
    }
    // The query's counters go with it.
    EXPECT_EQ(0u, pdh_close_query(query));
}

TEST(LinuxProvider, StaleHandlesAreRefused)
{
    pdh_query_t query = nullptr;
    pdh_counter_t counter = nullptr;
    ASSERT_EQ(0u, pdh_open_query(&query));
    EXPECT_EQ(PDH_NO_DATA, pdh_collect_query_data(query));
    ASSERT_EQ(0u, pdh_add_counter(query, u"\\System\\Threads", &counter));

    pdh_raw_counter_t raw;
    // The call itself succeeds, because the handle is valid; the missing sample shows only in
    // c_status.
    EXPECT_EQ(0u, pdh_get_raw_counter_value(counter, &raw));
    EXPECT_EQ(PDH_CSTATUS_INVALID_DATA, raw.c_status) << "no sample before the first collection";

    EXPECT_EQ(0u, pdh_remove_counter(counter));
    // From here on a dead handle has to be recognised and answered with an error, not used.
    EXPECT_EQ(PDH_INVALID_HANDLE, pdh_remove_counter(counter));
    EXPECT_EQ(PDH_INVALID_HANDLE, pdh_get_raw_counter_value(counter, &raw));
    EXPECT_EQ(0u, pdh_close_query(query));
    EXPECT_EQ(PDH_INVALID_HANDLE, pdh_close_query(query));
    EXPECT_EQ(PDH_INVALID_HANDLE, pdh_collect_query_data(query));
    EXPECT_EQ(PDH_INVALID_HANDLE, pdh_add_counter(query, u"\\System\\Threads", &counter));
}

TEST(LinuxProvider, IndexTableAndTranslation)
{
    const std::pair<uint32_t, const char*> names[] = {
        {2, "System"},          {6, "% Processor Time"},   {44, "Processor Queue Length"}, {238, "Processor"},
        {674, "System Up Time"}, {2176, "Terminal Services"}, {2178, "Total Sessions"},
    };
    for (const auto& [index, name] : names)
        EXPECT_EQ(name, utf16_to_utf8(get_counter_name(index))) << index;

    char16_t small[4];
    uint32_t size = 4;
    EXPECT_EQ(PDH_MORE_DATA, pdh_lookup_perf_name_by_index(674, small, &size));
    // "System Up Time" has 14 characters and the terminator makes 15; the call reports that size
    // when the 4 offered are too few.
    EXPECT_EQ(15u, size);
    EXPECT_EQ(std::u16string(UNKNOWN_COUNTER_NAME), get_counter_name(3));

    // A translated path is one the provider then accepts and reads.
    char path[PDH_MAX_COUNTER_PATH] = "\\2\\674";
    // Translated in place, so the array has the full path size: 6 characters become 22 here.
    ASSERT_EQ(SUCCEED, check_counter_path(path));
    EXPECT_STREQ("\\System\\System Up Time", path);
    char cpu[PDH_MAX_COUNTER_PATH] = "\\238(_Total)\\6";
    ASSERT_EQ(SUCCEED, check_counter_path(cpu));
    EXPECT_STREQ("\\Processor(_Total)\\% Processor Time", cpu);

    double value = -1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, read_counter_value_once("PERF_COUNTER", cpu, &value));
    // A rate counter is sampled twice with about a second between; 990 leaves 10 ms for clock and
    // timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    EXPECT_GE(value, 0.0);
    EXPECT_LE(value, 100.0);
}

TEST(LinuxProvider, ErrorTextsCarryTheCode)
{
    EXPECT_STREQ("[0xC0000BBA] The returned data is not valid.", pdh_error_text(PDH_CSTATUS_INVALID_DATA));
    EXPECT_STREQ("[0x12345678] unknown performance data status", pdh_error_text(0x12345678));
}

}  // namespace
