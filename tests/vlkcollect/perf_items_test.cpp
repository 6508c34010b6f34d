#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fake_pdh.h"
#include "vlkcollect/cpu_collector.h"
#include "vlkcollect/perf_collector.h"
#include "vlkcollect/processor_count.h"
#include "vlkcommon/alias.h"
#include "vlkcommon/result_codes.h"
#include "vlkitems/item_result.h"
#include "vlkhandlers/perf/perf_items.h"
#include "vlkitems/registry.h"
#include "vlkhandlers/item_tables.h"
#include "vlkhandlers/memory/memory_items.h"

namespace {

constexpr const char* PROCESSES = "\\System\\Processes";
constexpr const char* QUEUE = "\\System\\Processor Queue Length";
constexpr const char* UP_TIME = "\\System\\System Up Time";

std::string cpu_path(const std::string& instance)
{
    return "\\Processor(" + instance + ")\\% Processor Time";
}

// The processor counters, the queue length and a few system counters from recorded samples;
// the collector state as the agent start-up makes it.
class CounterItems : public ::testing::Test {
protected:
    service_guard_t<pdh_api_t> counters{fake_pdh::fresh_api()};
    int cpus = 0;

    void SetUp() override
    {
        cpus = query_processor_count();
        ASSERT_GT(cpus, 0);
        // Processor n is busy 10 * (n + 1) percent of every interval, the total 50 percent.
        fake_pdh::add_rate(cpu_path("_Total"), {{0, 0}, {50, 100}, {100, 200}, {150, 300}});
        for (int n = 0; n < cpus; n++) {
            const long long busy = 10 * (n % 10 + 1);
            fake_pdh::add_rate(cpu_path(std::to_string(n)), {{0, 0}, {busy, 100}, {2 * busy, 200}});
        }
        fake_pdh::add_instant(QUEUE, {static_cast<long long>(cpus) * 3, static_cast<long long>(cpus) * 5});
        fake_pdh::add_instant(PROCESSES, {120, 130, 140});
        fake_pdh::add_instant(UP_TIME, {86461});
        ASSERT_EQ(init_perf_collector(false), SUCCEED);
        init_collector_data();
    }

    void TearDown() override
    {
        collector_state_t* state = collector_state.load();
        if (state != nullptr)
            free_cpu_collector(state);
        release_collector_state();
        shutdown_perf_collector();
        EXPECT_EQ(fake_pdh::provider().live_counters, 0) << "counter handles leaked";
        alias_list_free();
    }

    static void collect(int times)
    {
        for (int i = 0; i < times; i++)
            collect_perfstat();
    }

    // "" for an unsupported item, else the value as text.
    static std::string ask(item_handler_fn handler, const char* params)
    {
        item_result_t result;
        // A refusal becomes "", while "?" marks a handler that reports success but leaves no text,
        // so a test can tell them apart.
        if (handler("key", params, 0, &result) != HANDLER_OK)
            return "";
        const char* text = result_get_text(&result);
        return text != nullptr ? text : "?";
    }

    static double ask_dbl(item_handler_fn handler, const char* params)
    {
        item_result_t result;
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(handler("key", params, 0, &result), HANDLER_OK) << params;
        EXPECT_NE(result.type & RESULT_HAS_DBL, 0u) << params;
        return result.dbl;
    }
};

TEST_F(CounterItems, ProcessorCountersOfTheState)
{
    collector_state_t* state = collector_state.load();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->processor_count, cpus);
    ASSERT_EQ(init_cpu_collector(state), SUCCEED);

    // Slot 0 holds the total, so processor n is found in slot n + 1.
    EXPECT_EQ(state->processor_time[0].load()->path, cpu_path("_Total"));
    for (int n = 0; n < cpus; n++) {
        const perf_counter_entry_t* e = state->processor_time[n + 1].load();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->path, cpu_path(std::to_string(n)));
        EXPECT_EQ(e->interval, CPU_COLLECTOR_INTERVAL);
        EXPECT_FALSE(e->name.has_value());
    }
    EXPECT_EQ(state->queue_length.load()->path, QUEUE);

    free_cpu_collector(state);
    EXPECT_EQ(state->queue_length.load(), nullptr);
    // The list is empty again, so the total, processor and queue entries have all been unlinked.
    EXPECT_EQ(perf_counter_list.load(), nullptr);
}

TEST_F(CounterItems, ProcessorSetUpFailsWithoutTheCollector)
{
    shutdown_perf_collector();
    collector_state_t* state = collector_state.load();
    EXPECT_EQ(init_cpu_collector(state), FAIL);
    free_cpu_collector(state);
    EXPECT_EQ(ask(system_cpu_util_handler, ""), "");
    EXPECT_EQ(ask(system_cpu_load_handler, ""), "");
}

TEST_F(CounterItems, CpuUtilAndLoad)
{
    collector_state_t* state = collector_state.load();
    ASSERT_EQ(init_cpu_collector(state), SUCCEED);

    // Before the second sample the processor counters have no value; the queue has one.
    EXPECT_EQ(ask(system_cpu_util_handler, ""), "");
    collect(1);
    EXPECT_EQ(ask(system_cpu_util_handler, ""), "");
    EXPECT_DOUBLE_EQ(ask_dbl(system_cpu_load_handler, ""), cpus * 3.0);

    // A rate needs two samples: (50 - 0) / (100 - 0) is the first value, 50 percent.
    collect(1);
    // One value in the history: every window gives it.
    for (const char* params : {"", "all", "all,system", ",,avg1", "all,system,avg5", "all,,avg15"})
        EXPECT_DOUBLE_EQ(ask_dbl(system_cpu_util_handler, params), 50.0) << params;
    EXPECT_DOUBLE_EQ(ask_dbl(system_cpu_util_handler, "0"), 10.0);
    EXPECT_DOUBLE_EQ(ask_dbl(system_cpu_util_handler, " 0 "), 10.0);
    const std::string last = std::to_string(cpus - 1);
    EXPECT_DOUBLE_EQ(ask_dbl(system_cpu_util_handler, last.c_str()), 10.0 * ((cpus - 1) % 10 + 1));

    // Processors are numbered from 0, so the count itself is the first number out of range. The
    // window names are matched exactly, which is why AVG1 is refused.
    const std::string beyond = std::to_string(cpus);
    for (const char* params : {beyond.c_str(), "-1", "x", "all,user", "all,system,avg2", "all,system,AVG1", "a,b,c,d"})
        EXPECT_EQ(ask(system_cpu_util_handler, params), "") << params;

    // The history now holds cpus * 3 and cpus * 5, which average cpus * 4; percpu divides that by
    // the processor count.
    EXPECT_DOUBLE_EQ(ask_dbl(system_cpu_load_handler, "all,avg5"), cpus * 4.0);
    EXPECT_DOUBLE_EQ(ask_dbl(system_cpu_load_handler, "percpu,avg5"), 4.0);
    EXPECT_DOUBLE_EQ(ask_dbl(system_cpu_load_handler, "percpu"), 4.0);
    for (const char* params : {"cpu0", "all,avg10", "all,avg1,x"})
        EXPECT_EQ(ask(system_cpu_load_handler, params), "") << params;
}

TEST_F(CounterItems, CpuNum)
{
    const std::string count = std::to_string(cpus);
    EXPECT_EQ(ask(system_cpu_num_handler, ""), count);
    EXPECT_EQ(ask(system_cpu_num_handler, "online"), count);
    EXPECT_EQ(ask(system_cpu_num_handler, "max"), "");
    EXPECT_EQ(ask(system_cpu_num_handler, "online,x"), "");
}

TEST_F(CounterItems, PerfCounterOneShotAndCollected)
{
    // Refused before the collector is touched: no entry appears.
    for (const char* params : {"", "a,b,c", "\\System\\Processes,abc", "\\System\\Processes,901", ",10"})
        EXPECT_EQ(ask(perf_counter_handler, params), "") << params;
    EXPECT_EQ(perf_counter_list.load(), nullptr);

    // Intervals 0 and 1 (blanks allowed) are one-shot readings without an entry.
    EXPECT_DOUBLE_EQ(ask_dbl(perf_counter_handler, "\\System\\Processes"), 120.0);
    EXPECT_DOUBLE_EQ(ask_dbl(perf_counter_handler, "\\System\\Processes,0"), 120.0);
    EXPECT_DOUBLE_EQ(ask_dbl(perf_counter_handler, "\\System\\Processes, 1 "), 120.0);
    EXPECT_EQ(perf_counter_list.load(), nullptr);

    // An interval makes an entry, answered at once by a one-shot reading, then from the ring.
    EXPECT_DOUBLE_EQ(ask_dbl(perf_counter_handler, "\\System\\Processes,10"), 120.0);
    perf_counter_entry_t* entry = perf_counter_list.load();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->interval, 10);
    // Two samples, 120 and 130, average 125. The expected values rely on each newly opened counter
    // starting at the first recorded sample, whatever the one-shot readings took before.
    collect(2);
    EXPECT_DOUBLE_EQ(ask_dbl(perf_counter_handler, "\\System\\Processes,10"), 125.0);
    EXPECT_EQ(perf_counter_list.load(), entry);
    EXPECT_EQ(entry->next.load(), nullptr);

    // Numeric names are translated first, so both forms reach the same counter.
    EXPECT_DOUBLE_EQ(ask_dbl(perf_counter_handler, "\\2\\674"), 86461.0);
}

TEST_F(CounterItems, PerfCounterNeedsTheCollectorForAnInterval)
{
    // A one-shot reading needs no entry in the list and still works; a request with an interval of
    // 10 needs one, which the stopped collector cannot provide.
    shutdown_perf_collector();
    EXPECT_EQ(ask(perf_counter_handler, "\\System\\Processes,10"), "");
    EXPECT_DOUBLE_EQ(ask_dbl(perf_counter_handler, "\\System\\Processes"), 120.0);
    EXPECT_EQ(ask(user_perf_counter_handler, "cpu_total"), "");
}

TEST_F(CounterItems, UserPerfCounterByName)
{
    ASSERT_NE(add_perf_counter("cpu_total", cpu_path("_Total").c_str(), 60), nullptr);
    // Not yet sampled: a one-shot reading of the rate counter (two samples, a second apart).
    EXPECT_DOUBLE_EQ(ask_dbl(user_perf_counter_handler, "cpu_total"), 50.0);
    // Three samples give two rates, (50 - 0) / 100 and (100 - 50) / 100, so the average stays at
    // 50 percent.
    collect(3);
    EXPECT_DOUBLE_EQ(ask_dbl(user_perf_counter_handler, "cpu_total"), 50.0);
    EXPECT_EQ(ask(user_perf_counter_handler, "other"), "");
    EXPECT_EQ(ask(user_perf_counter_handler, "CPU_TOTAL"), "");
    // Adding the counter also registers its name as an alias, which is why TearDown() empties the
    // alias list.
    EXPECT_STREQ(alias_get_target("cpu_total"), "__UserPerfCounter[cpu_total]");
}

// A German system: the counter API knows the German names only, its English call the English
// names that monitoring templates use.
class GermanCounters : public ::testing::Test {
protected:
    static constexpr const char* CPU_ENGLISH = "\\Processor(_Total)\\% Processor Time";
    static constexpr const char* PROCESSES_ENGLISH = "\\System\\Processes";
    static constexpr const char* PROCESSES_GERMAN = "\\System\\Prozesse";

    service_guard_t<pdh_api_t> counters{fake_pdh::fresh_api()};

    void SetUp() override
    {
        fake_pdh::add_rate("\\Prozessor(_Total)\\Prozessorzeit (%)", {{0, 0}, {30, 100}, {90, 200}, {120, 300}});
        fake_pdh::add_instant(PROCESSES_GERMAN, {120, 130, 140});
        fake_pdh::add_english_name(CPU_ENGLISH, "\\Prozessor(_Total)\\Prozessorzeit (%)");
        fake_pdh::add_english_name(PROCESSES_ENGLISH, PROCESSES_GERMAN);
        ASSERT_EQ(init_perf_collector(false), SUCCEED);
    }

    void TearDown() override
    {
        shutdown_perf_collector();
        EXPECT_EQ(fake_pdh::provider().live_counters, 0) << "counter handles leaked";
        alias_list_free();
    }

    static std::string ask(const std::string& params)
    {
        item_result_t result;
        if (perf_counter_handler("perf_counter", params.c_str(), 0, &result) != HANDLER_OK)
            return "";
        return result_get_text(&result);
    }
};

TEST_F(GermanCounters, EnglishPathsReachTheCountersOnceAndCollected)
{
    // One-shot readings of an instantaneous and of a rate counter by their English paths.
    EXPECT_EQ(ask(PROCESSES_ENGLISH), ask(PROCESSES_GERMAN));
    EXPECT_EQ(std::stod(ask(PROCESSES_ENGLISH)), 120.0);
    EXPECT_EQ(std::stod(ask(CPU_ENGLISH)), 30.0);

    // The German names never need the English call.
    fake_pdh::provider().english_adds = 0;
    EXPECT_EQ(std::stod(ask(PROCESSES_GERMAN)), 120.0);
    EXPECT_EQ(fake_pdh::provider().english_adds, 0);

    // A collected counter keeps its English path and is sampled like any other.
    EXPECT_EQ(std::stod(ask(std::string(CPU_ENGLISH) + ",10")), 30.0);
    perf_counter_entry_t* entry = perf_counter_list.load();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path, CPU_ENGLISH);
    EXPECT_EQ(entry->status.load(), COUNTER_ADDED);
    for (int i = 0; i < 3; i++)
        collect_perfstat();
    EXPECT_EQ(entry->status.load(), COUNTER_ACTIVE);
    EXPECT_EQ(std::stod(ask(std::string(CPU_ENGLISH) + ",10")), (30.0 + 60.0) / 2);

    // A counter of a PerfCounter line, by its English path.
    ASSERT_NE(add_perf_counter("procs", PROCESSES_ENGLISH, 5), nullptr);
    collect_perfstat();
    item_result_t result;
    ASSERT_EQ(user_perf_counter_handler("__UserPerfCounter", "procs", 0, &result), HANDLER_OK);
    EXPECT_EQ(result.dbl, 120.0);

    // Unknown in both languages: not supported.
    EXPECT_EQ(ask("\\System\\Nichts"), "");
    EXPECT_EQ(add_perf_counter(nullptr, "\\System\\Nichts", 10), nullptr);
}

TEST_F(CounterItems, UptimeIsWholeSecondsOnly)
{
    item_result_t result;
    ASSERT_EQ(system_uptime_handler("system.uptime", "", 0, &result), HANDLER_OK);
    // Compared for equality and not as a mask, so a text or double set alongside would fail. 86461
    // seconds is one day, one minute and one second.
    EXPECT_EQ(result.type, RESULT_HAS_UI64);
    EXPECT_EQ(result.ui64, 86461u);
}

TEST(MemoryItems, ModesAndFigures)
{
    resolve_optional_functions();
    // ~0ULL stands for a refusal as well as for a result without a whole number. No real figure is
    // that large, so the upper-bound checks below catch a refusal too.
    auto ui64 = [](item_handler_fn handler, const char* params) -> unsigned long long {
        item_result_t result;
        if (handler("key", params, 0, &result) != HANDLER_OK)
            return ~0ULL;
        const uint64_t* v = result_get_ui64(&result);
        return v != nullptr ? *v : ~0ULL;
    };
    const unsigned long long total = ui64(vm_memory_size_handler, "total");
    ASSERT_NE(total, ~0ULL);
    ASSERT_GT(total, 0u);
    EXPECT_EQ(ui64(vm_memory_size_handler, ""), total);
    // A mode of 16 or more characters cannot be read and counts as missing.
    EXPECT_EQ(ui64(vm_memory_size_handler, "averyveryverylongmode"), total);
    const unsigned long long used = ui64(vm_memory_size_handler, "used");
    const unsigned long long free_bytes = ui64(vm_memory_size_handler, "free");
    ASSERT_LE(used, total);
    // Two readings a moment apart: equal to within what the system moves meanwhile.
    const long long slack = 64LL << 20;
    EXPECT_NEAR(static_cast<double>(used + free_bytes), static_cast<double>(total), static_cast<double>(slack));
    for (const char* mode : {"Total", "x", "free,x"})
        EXPECT_EQ(ui64(vm_memory_size_handler, mode), ~0ULL) << mode;

    // The percentage is a double, so the handler is called directly and not through the
    // whole-number lambda.
    item_result_t pused;
    ASSERT_EQ(vm_memory_size_handler("key", "pused", 0, &pused), HANDLER_OK);
    EXPECT_NE(pused.type & RESULT_HAS_DBL, 0u);
    EXPECT_GE(pused.dbl, 0.0);
    EXPECT_LE(pused.dbl, 100.0);

    const unsigned long long swap_total = ui64(system_swap_size_handler, "all,total");
    ASSERT_NE(swap_total, ~0ULL);
    EXPECT_EQ(ui64(system_swap_size_handler, ""), swap_total);
    // A device name beyond 9 characters counts as missing, so as "all".
    EXPECT_LE(ui64(system_swap_size_handler, "allthedevices,free"), swap_total);
    // A device other than "all", the mode "used" and a third parameter are each refused for swap.
    for (const char* params : {"c:,free", "all,used", "all,free,x"})
        EXPECT_EQ(ui64(system_swap_size_handler, params), ~0ULL) << params;
}

} // namespace
