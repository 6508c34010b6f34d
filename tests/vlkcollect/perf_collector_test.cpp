#include "vlkcollect/perf_collector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_pdh.h"
#include "vlkcommon/alias.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/steady_clock.h"
#include "vlklog/log.h"

namespace {

constexpr const char* PROCESSES = "\\System\\Processes";
constexpr const char* CPU_TOTAL = "\\Processor(_Total)\\% Processor Time";

time_t fake_now = 1000000;
int64_t fake_clock()
{
    return fake_now;
}

// Writes the log at debug level into a file of its own, so a test can look for a message.
struct log_capture_t {
    std::string path = "vlkcollect_test.log";
    log_capture_t()
    {
        std::remove(path.c_str());
        vlk_log_open(LOG_TARGET_FILE, LOGLVL_DEBUG, path.c_str());
    }
    ~log_capture_t()
    {
        vlk_log_reset();
        std::remove(path.c_str());
    }
    std::string text() const
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

class PerfCollector : public ::testing::Test {
protected:
    service_guard_t<pdh_api_t> counters{fake_pdh::fresh_api()};
    service_guard_t<steady_clock_api_t> clock{steady_clock_api_t{fake_clock}};

    void SetUp() override { fake_now = 1000000; }

    void TearDown() override
    {
        shutdown_perf_collector();
        EXPECT_EQ(fake_pdh::provider().open_queries, 0);
        EXPECT_EQ(fake_pdh::provider().live_counters, 0) << "counter handles leaked";
        alias_list_free();
    }

    static void start()
    {
        ASSERT_EQ(init_perf_collector(false), SUCCEED);
    }

    static void collect(int times)
    {
        for (int i = 0; i < times; i++)
            collect_perfstat();
    }

    static int list_length()
    {
        int n = 0;
        for (perf_counter_entry_t* e = perf_counter_list.load(); e != nullptr; e = e->next.load())
            n++;
        return n;
    }
};

TEST_F(PerfCollector, RingKeepsTheNewestValuesAndTheirSum)
{
    fake_pdh::add_instant(PROCESSES, {1, 2, 3, 4, 5, 6, 7});
    start();
    perf_counter_entry_t* e = add_perf_counter(nullptr, PROCESSES, 5);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status.load(), COUNTER_ADDED);
    EXPECT_EQ(e->history_index.load(), -1);

    // An instantaneous counter has a value after its first sample.
    collect(1);
    EXPECT_EQ(e->status.load(), COUNTER_ACTIVE);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 0), 1.0);

    collect(6);
    EXPECT_EQ(e->history_count.load(), 5);
    EXPECT_DOUBLE_EQ(e->history_sum.load(), 3 + 4 + 5 + 6 + 7);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 2), 6.5);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 5), 5.0);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 0), 5.0);
    // A window beyond the ring is not an average of anything.
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 6), 0.0);
}

TEST_F(PerfCollector, WindowsOfTheProcessorHistory)
{
    std::vector<long long> values(1200);
    std::iota(values.begin(), values.end(), 1);
    fake_pdh::add_instant(PROCESSES, values);
    start();
    perf_counter_entry_t* e = add_perf_counter(nullptr, PROCESSES, 900);
    ASSERT_NE(e, nullptr);

    // 100 values: avg1 takes the newest 60, avg5 and the whole ring all 100.
    collect(100);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 60), (41 + 100) / 2.0);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 300), (1 + 100) / 2.0);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 0), (1 + 100) / 2.0);

    // After 1200 samples the ring (and its running sum) holds exactly the newest 900.
    collect(1100);
    EXPECT_EQ(e->history_count.load(), 900);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 0), (301 + 1200) / 2.0);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 900), (301 + 1200) / 2.0);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 300), (901 + 1200) / 2.0);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 60), (1141 + 1200) / 2.0);
}

TEST_F(PerfCollector, RateCounterNeedsTwoSamples)
{
    fake_pdh::add_rate(CPU_TOTAL, {{0, 0}, {50, 100}, {150, 200}, {150, 100}});
    start();
    perf_counter_entry_t* e = add_perf_counter(nullptr, CPU_TOTAL, 60);
    ASSERT_NE(e, nullptr);

    collect(1);
    EXPECT_EQ(e->status.load(), COUNTER_NEEDS_SECOND_SAMPLE);
    EXPECT_EQ(e->history_count.load(), 0);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 0), 0.0);

    collect(1);
    EXPECT_EQ(e->status.load(), COUNTER_ACTIVE);
    EXPECT_EQ(e->history_count.load(), 1);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 60), 50.0);

    collect(1);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 1), 100.0);

    // The time base went backwards: stored as 0.0, and it counts as a sample.
    log_capture_t log;
    collect(1);
    EXPECT_EQ(e->status.load(), COUNTER_ACTIVE);
    EXPECT_EQ(e->history_count.load(), 3);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 1), 0.0);
    EXPECT_DOUBLE_EQ(average_perf_counter(e, 0), 50.0);
    EXPECT_NE(log.text().find("negative denominator error is treated as 0.0"), std::string::npos);
}

TEST_F(PerfCollector, FailedCollectionWaitsForTheRefresh)
{
    fake_pdh::add_instant(PROCESSES, {10, 20, 30});
    fake_pdh::add_rate(CPU_TOTAL, {{0, 0}, {10, 100}, {20, 200}});
    start();
    perf_counter_entry_t* a = add_perf_counter(nullptr, PROCESSES, 10);
    perf_counter_entry_t* b = add_perf_counter(nullptr, CPU_TOTAL, 10);
    collect(2);
    ASSERT_EQ(a->status.load(), COUNTER_ACTIVE);
    ASSERT_EQ(b->status.load(), COUNTER_ACTIVE);

    fake_pdh::provider().collect_failure = PDH_NO_DATA;
    collect(1);
    for (perf_counter_entry_t* e : {a, b}) {
        EXPECT_EQ(e->status.load(), COUNTER_UNSUPPORTED);
        EXPECT_EQ(e->history_count.load(), 0);
        EXPECT_EQ(e->history_index.load(), -1);
        EXPECT_DOUBLE_EQ(e->history_sum.load(), 0.0);
        EXPECT_NE(e->pdh_counter, nullptr) << "the handle stays for the refresh";
    }

    // Collection works again, but the entries come back only when the refresh is due.
    fake_pdh::provider().collect_failure = 0;
    fake_now += UNSUPPORTED_REFRESH_SECONDS - 1;
    collect(1);
    EXPECT_EQ(a->status.load(), COUNTER_UNSUPPORTED);

    fake_now += 1;
    collect(1);
    EXPECT_EQ(a->status.load(), COUNTER_ACTIVE);
    EXPECT_EQ(b->status.load(), COUNTER_NEEDS_SECOND_SAMPLE);
    EXPECT_EQ(next_unsupported_refresh.load(), fake_now + UNSUPPORTED_REFRESH_SECONDS);
}

TEST_F(PerfCollector, SamplingFailuresDeactivateOnlyTheirEntry)
{
    fake_pdh::add_instant(PROCESSES, {1, 2, 3});
    fake_pdh::add_instant("\\System\\Threads", {5, 6, 7});
    fake_pdh::add_instant("\\Memory\\Available Bytes", {8, 9});
    start();
    perf_counter_entry_t* ok = add_perf_counter(nullptr, PROCESSES, 10);
    perf_counter_entry_t* raw_bad = add_perf_counter(nullptr, "\\System\\Threads", 10);
    perf_counter_entry_t* calc_bad = add_perf_counter(nullptr, "\\Memory\\Available Bytes", 10);
    collect(1);

    fake_pdh::provider().raw_failures[u"\\System\\Threads"] = PDH_INVALID_DATA;
    fake_pdh::provider().calc_failures[u"\\Memory\\Available Bytes"] = PDH_CALC_NEGATIVE_VALUE;
    collect(1);
    EXPECT_EQ(ok->status.load(), COUNTER_ACTIVE);
    EXPECT_EQ(ok->history_count.load(), 2);
    EXPECT_EQ(raw_bad->status.load(), COUNTER_UNSUPPORTED);
    EXPECT_EQ(calc_bad->status.load(), COUNTER_UNSUPPORTED);
    EXPECT_EQ(calc_bad->history_count.load(), 0);
}

TEST_F(PerfCollector, AddFindsEqualEntriesAndChecksTheInterval)
{
    fake_pdh::add_instant(PROCESSES, {1});
    start();
    perf_counter_entry_t* ten = add_perf_counter(nullptr, PROCESSES, 10);
    perf_counter_entry_t* twenty = add_perf_counter(nullptr, PROCESSES, 20);
    ASSERT_NE(ten, nullptr);
    ASSERT_NE(twenty, nullptr);
    EXPECT_NE(ten, twenty);
    EXPECT_EQ(add_perf_counter(nullptr, PROCESSES, 10), ten);
    // Paths compare case-sensitively.
    EXPECT_EQ(add_perf_counter(nullptr, "\\system\\processes", 10), nullptr);

    log_capture_t log;
    EXPECT_EQ(add_perf_counter(nullptr, PROCESSES, 0), nullptr);
    EXPECT_EQ(add_perf_counter(nullptr, PROCESSES, 901), nullptr);
    EXPECT_NE(log.text().find("cannot add performance counter \"\\System\\Processes\": interval value out of range"),
              std::string::npos);
    EXPECT_NE(add_perf_counter(nullptr, PROCESSES, 1), nullptr);
    EXPECT_NE(add_perf_counter(nullptr, PROCESSES, 900), nullptr);
    // 10, 20, the refused lower-case path, 1 and 900.
    EXPECT_EQ(list_length(), 5);
}

TEST_F(PerfCollector, NamedEntryGetsOneAlias)
{
    fake_pdh::add_instant(PROCESSES, {1});
    fake_pdh::add_instant("\\System\\Threads", {1});
    start();
    perf_counter_entry_t* x = add_perf_counter("X", PROCESSES, 60);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(alias_get_target("X"), nullptr);
    EXPECT_STREQ(alias_get_target("X"), "__UserPerfCounter[X]");
    // A second line with the same name returns the first entry and adds no alias (a second
    // alias of one name would end the process).
    EXPECT_EQ(add_perf_counter("X", "\\System\\Threads", 5), x);
    EXPECT_EQ(x->path, PROCESSES);
    // An unnamed request for the same path and interval finds the named entry too.
    EXPECT_EQ(add_perf_counter(nullptr, PROCESSES, 60), x);
    EXPECT_EQ(list_length(), 1);
}

TEST_F(PerfCollector, RefusedAndMissingInstanceCounters)
{
    fake_pdh::add_instant(PROCESSES, {1});
    fake_pdh::provider().add_failures[u"\\Process(late)\\Threads"] = PDH_CSTATUS_NO_INSTANCE;
    start();

    log_capture_t log;
    // A refused path gives none but stays in the list, where a later equal request finds it.
    EXPECT_EQ(add_perf_counter(nullptr, "\\System\\NoSuchCounter", 10), nullptr);
    EXPECT_NE(log.text().find("cannot add performance counter \"\\System\\NoSuchCounter\": invalid format"),
              std::string::npos);
    ASSERT_EQ(list_length(), 1);
    perf_counter_entry_t* refused = perf_counter_list.load();
    EXPECT_EQ(refused->status.load(), COUNTER_UNSUPPORTED);
    EXPECT_EQ(add_perf_counter(nullptr, "\\System\\NoSuchCounter", 10), refused);

    // A named line whose counter is refused still gets its alias.
    EXPECT_EQ(add_perf_counter("nope", "\\System\\NoSuchCounter", 20), nullptr);
    EXPECT_NE(alias_get_target("nope"), nullptr);

    // An instance that does not exist yet is accepted as unsupported and joins on refresh.
    perf_counter_entry_t* late = add_perf_counter(nullptr, "\\Process(late)\\Threads", 10);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->status.load(), COUNTER_UNSUPPORTED);
    EXPECT_EQ(late->pdh_counter, nullptr);

    fake_pdh::provider().add_failures.clear();
    fake_pdh::add_instant("\\Process(late)\\Threads", {4});
    fake_now += UNSUPPORTED_REFRESH_SECONDS;
    collect(1);
    EXPECT_EQ(late->status.load(), COUNTER_ACTIVE);
    EXPECT_DOUBLE_EQ(average_perf_counter(late, 0), 4.0);
    EXPECT_EQ(refused->status.load(), COUNTER_UNSUPPORTED);
    EXPECT_NE(log.text().find("collect_perfstat() refreshing unsupported counter \"\\System\\NoSuchCounter\""),
              std::string::npos);
}

TEST_F(PerfCollector, NothingWithoutTheCollector)
{
    log_capture_t log;
    EXPECT_FALSE(perf_collector_is_running());
    EXPECT_EQ(add_perf_counter(nullptr, PROCESSES, 10), nullptr);
    EXPECT_EQ(add_perf_counter("named", PROCESSES, 10), nullptr);
    EXPECT_EQ(alias_get_target("named"), nullptr);
    EXPECT_NE(log.text().find("cannot add performance counter \"\\System\\Processes\": collector is not started"),
              std::string::npos);
    collect_perfstat();
    EXPECT_EQ(fake_pdh::provider().collections, 0);
}

TEST_F(PerfCollector, DropUnlinksAndShutdownFreesEverything)
{
    fake_pdh::add_instant(PROCESSES, {1});
    ASSERT_EQ(init_perf_collector(true), SUCCEED);
    EXPECT_NE(perfstat_mutex.handle, nullptr);
    perf_counter_entry_t* a = add_perf_counter(nullptr, PROCESSES, 2);
    perf_counter_entry_t* b = add_perf_counter(nullptr, PROCESSES, 3);
    perf_counter_entry_t* c = add_perf_counter(nullptr, PROCESSES, 4);
    ASSERT_EQ(list_length(), 3);
    collect(1);
    drop_perf_counter(b);
    EXPECT_EQ(list_length(), 2);
    EXPECT_EQ(perf_counter_list.load(), c);
    EXPECT_EQ(c->next.load(), a);
    EXPECT_EQ(fake_pdh::provider().live_counters, 2);
    drop_perf_counter(nullptr);
    // A request that found the entry before the drop still reads it, and a reader that
    // stood on it walks on into the list.
    EXPECT_EQ(b->path, PROCESSES);
    EXPECT_EQ(average_perf_counter(b, 0), 1.0);
    EXPECT_EQ(b->next.load(), a);
    drop_perf_counter(b);

    shutdown_perf_collector();
    EXPECT_EQ(perf_counter_list.load(), nullptr);
    EXPECT_FALSE(perf_collector_is_running());
    EXPECT_EQ(perfstat_mutex.handle, nullptr);
}

TEST_F(PerfCollector, RequestsDuringCollectionAddEachCounterOnce)
{
    fake_pdh::add_instant(PROCESSES, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    start();
    std::atomic<bool> stop{false};
    std::thread collector([&] {
        while (!stop.load())
            collect_perfstat();
    });
    std::vector<std::thread> requests;
    for (int t = 0; t < 4; t++) {
        requests.emplace_back([] {
            for (int round = 0; round < 50; round++) {
                for (int interval = 2; interval <= 11; interval++) {
                    perf_counter_entry_t* e = add_perf_counter(nullptr, PROCESSES, interval);
                    ASSERT_NE(e, nullptr);
                    const double average = average_perf_counter(e, round % 3);
                    ASSERT_GE(average, 0.0);
                    ASSERT_LE(average, 9.0);
                }
            }
        });
    }
    for (std::thread& t : requests)
        t.join();
    stop.store(true);
    collector.join();
    EXPECT_EQ(list_length(), 10);
}

} // namespace
