/*
 * Runs the counter functions declared in perf_access.h against a table of recorded calls instead
 * of the system's PDH. The fixture holds a fresh recording for each test and points the global rec
 * at it, because the table's functions have no other way to reach their state. A test fills the
 * recording with names, refusals and samples, calls the function under test, then checks the
 * returned status, the call counters and the log lines. Where one test runs several cases, it
 * assigns a new recording before each, which also zeroes the counters and drops the old handles.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "perf_test_support.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/utf16.h"
#include "vlkperf/pdh_api.h"
#include "vlkperf/perf_access.h"

namespace {

// A provider of recorded samples: counters are known by path, raw samples are served in order,
// and every call is counted so the tests see which PDH calls an operation made.
struct recorded_pdh_t {
    std::map<uint32_t, std::u16string> names;
    std::set<std::u16string> refused_add;
    // Kept apart from refused_add so that a path can be added and only then refused, which is the
    // case where a handle has to be removed again.
    std::set<std::u16string> refused_validate;
    pdh_status_t refusal = PDH_CSTATUS_NO_OBJECT;  // what the ordinary add answers to refused_add
    std::map<std::u16string, pdh_status_t> english;  // the English calls' answers by path; others unknown
    std::set<std::u16string> rate_paths;
    // Served by position, whichever counter asks. Running past the end gives PDH_NO_DATA, so a
    // short list stands for a failing read.
    std::vector<pdh_raw_counter_t> samples;
    size_t next_sample = 0;
    pdh_status_t open_result = 0;
    pdh_status_t remove_result = 0;
    pdh_status_t collect_result = 0;
    // Goes into the value's own c_status while the calculation call still returns 0, so callers
    // have to check both.
    pdh_status_t value_status = 0;
    pdh_status_t make_result = 0;
    int lookups = 0, adds = 0, validates = 0, removes = 0, collects = 0, calculations = 0;
    int english_adds = 0, english_validates = 0;
    // Raised only by a successful open or add and lowered by a close or a successful removal; both
    // at 0 after an operation means that it released what it took.
    int live_queries = 0, live_counters = 0;
    // A counter handle is the address of one of these strings. The unique_ptr keeps that address
    // fixed while the vector grows, and the string stays after removal, until the recording is
    // replaced.
    std::vector<std::unique_ptr<std::u16string>> counters;
};

// The table holds plain functions, which cannot capture, so they find the current test's recording
// here. It is null between tests.
recorded_pdh_t* rec = nullptr;
// Only its address matters: it is the non-null handle that every recorded query shares.
int query_token;

// The entries are matched to the members of pdh_api_t by position, so their order must follow that
// struct. Closing and collecting have the same signature, and swapping them would still compile.
const pdh_api_t recorded_api = {
    [](pdh_query_t* query) -> pdh_status_t {
        // A failed open hands out no handle and leaves live_queries alone, so a caller that closed
        // the query anyway would drive the count to -1.
        if (rec->open_result != 0)
            return rec->open_result;
        rec->live_queries++;
        *query = &query_token;
        return 0;
    },
    [](pdh_query_t, const char16_t* path, pdh_counter_t* counter) -> pdh_status_t {
        rec->adds++;
        if (rec->refused_add.count(path))
            return rec->refusal;
        rec->counters.push_back(std::make_unique<std::u16string>(path));
        rec->live_counters++;
        *counter = rec->counters.back().get();
        return 0;
    },
    [](const char16_t* path) -> pdh_status_t {
        rec->validates++;
        return rec->refused_validate.count(path) ? PDH_CSTATUS_NO_COUNTER : 0;
    },
    [](pdh_counter_t) -> pdh_status_t {
        rec->removes++;
        // A refused removal leaves the counter live, so the count matches the handle the caller
        // still holds.
        if (rec->remove_result == 0)
            rec->live_counters--;
        return rec->remove_result;
    },
    [](pdh_query_t) -> pdh_status_t {
        rec->live_queries--;
        return 0;
    },
    [](pdh_query_t) -> pdh_status_t {
        rec->collects++;
        return rec->collect_result;
    },
    [](pdh_counter_t, pdh_raw_counter_t* raw) -> pdh_status_t {
        if (rec->next_sample >= rec->samples.size())
            return PDH_NO_DATA;
        *raw = rec->samples[rec->next_sample++];
        return 0;
    },
    [](pdh_counter_t counter, uint32_t format, const pdh_raw_counter_t* current, const pdh_raw_counter_t* older,
       pdh_fmt_countervalue_t* value) -> pdh_status_t {
        rec->calculations++;
        EXPECT_EQ(PDH_FMT_DOUBLE, format);
        bool rate = rec->rate_paths.count(*static_cast<std::u16string*>(counter)) != 0;
        // A rate cannot be computed from one sample. This answer is what makes a one-shot reading
        // go on to take a second one.
        if (rate && older == nullptr)
            return PDH_CSTATUS_INVALID_DATA;
        value->c_status = rec->value_status;
        // For a rate, samples of 100 and then 130 give 30; for other counters the current sample
        // is the value and the older one is ignored.
        value->double_value = static_cast<double>(rate ? current->first_value - older->first_value : current->first_value);
        return 0;
    },
    [](uint32_t index, char16_t* buffer, uint32_t* size) -> pdh_status_t {
        rec->lookups++;
        auto found = rec->names.find(index);
        if (found == rec->names.end())
            return PDH_INVALID_ARGUMENT;
        // The caller must offer the full name length. The copy below relies on it, so recorded
        // names have to fit there together with their terminator.
        EXPECT_EQ(PDH_MAX_COUNTER_NAME, *size);
        std::copy(found->second.begin(), found->second.end(), buffer);
        buffer[found->second.size()] = u'\0';
        return 0;
    },
    [](const pdh_counter_path_elements_t* elements, char16_t* buffer, uint32_t* size) -> pdh_status_t {
        if (rec->make_result != 0)
            return rec->make_result;
        std::u16string path;
        pdh_status_t status = build_counter_path(elements, &path);
        // The strict comparison keeps one place for the terminator.
        if (status == 0 && path.size() < *size) {
            std::copy(path.begin(), path.end(), buffer);
            buffer[path.size()] = u'\0';
        }
        return status;
    },
    [](pdh_status_t status) -> const char* {
        // Static, so the text outlives the call; the next call on the same thread overwrites it.
        // The result takes 21 characters and a terminator, for example "[0xC0000BB9] recorded".
        static thread_local char text[32];
        std::snprintf(text, sizeof(text), "[0x%08lX] recorded", static_cast<unsigned long>(status));
        return text;
    },
    [](pdh_query_t, const char16_t* path, pdh_counter_t* counter) -> pdh_status_t {
        rec->english_adds++;
        auto known = rec->english.find(path);
        // A path missing from the map means that the English names are unknown too, while a listed
        // non-zero status is a refusal of a known name. Callers treat the two differently.
        if (known == rec->english.end())
            return PDH_CSTATUS_NO_COUNTER;
        if (known->second != 0)
            return known->second;
        rec->counters.push_back(std::make_unique<std::u16string>(path));
        rec->live_counters++;
        *counter = rec->counters.back().get();
        return 0;
    },
    [](const char16_t* path) -> pdh_status_t {
        rec->english_validates++;
        auto known = rec->english.find(path);
        return known != rec->english.end() ? known->second : PDH_CSTATUS_NO_COUNTER;
    },
};

// Sets just the two fields these tests depend on: the sample's own status, and the first value,
// which is all the recorded calculation reads.
pdh_raw_counter_t sample(int64_t first, pdh_status_t status = 0)
{
    pdh_raw_counter_t raw;
    raw.c_status = status;
    raw.first_value = first;
    return raw;
}

class PerfAccess : public ::testing::Test {
protected:
    recorded_pdh_t pdh;
    test_log_t log;
    service_guard_t<pdh_api_t> api{recorded_api};

    void SetUp() override
    {
        // Must come before any call through the table, since each recorded function except the
        // error text dereferences rec.
        rec = &pdh;
        log.open();
    }

    void TearDown() override
    {
        log.close();
        // The recording is destroyed with the fixture, so the global must not go on pointing at
        // it.
        rec = nullptr;
    }
};

TEST_F(PerfAccess, AddQueryCounterSetsStatusAndCleansUp)
{
    pdh_query_t query = &query_token;

    int status = -1;
    pdh_counter_t counter = nullptr;
    EXPECT_EQ(0u, add_query_counter("add_perf_counter", &status, query, "\\System\\Threads", &counter));
    EXPECT_EQ(COUNTER_ADDED, status);
    EXPECT_NE(nullptr, counter);
    EXPECT_EQ(1u, log.count("add_perf_counter(): PerfCounter \"\\System\\Threads\" successfully added"));

    // A retried entry keeps its handle: validated again, not added a second time.
    pdh.adds = 0;
    status = COUNTER_UNSUPPORTED;
    EXPECT_EQ(0u, add_query_counter("collect_perfstat", &status, query, "\\System\\Threads", &counter));
    EXPECT_EQ(0, pdh.adds);
    EXPECT_EQ(COUNTER_ADDED, status);

    // Refused at validation: the handle goes when the removal works, and stays when it does not.
    pdh.refused_validate = {u"\\System\\Nope", u"\\System\\Stuck"};
    // The ordinary add succeeds here and only validation refuses. The English map is empty, so the
    // refusal stands and the new handle has to be given back.
    counter = nullptr;
    EXPECT_EQ(PDH_CSTATUS_NO_COUNTER, add_query_counter("add_perf_counter", &status, query, "\\System\\Nope", &counter));
    EXPECT_EQ(COUNTER_UNSUPPORTED, status);
    EXPECT_EQ(nullptr, counter);
    EXPECT_EQ(1u, log.count("add_perf_counter(): unable to add PerfCounter \"\\System\\Nope\": [0xC0000BB9] recorded"));

    // The failed removal is not what gets returned: the caller still sees the validation refusal.
    // Status starts as COUNTER_ADDED so that the change to COUNTER_UNSUPPORTED shows.
    pdh.remove_result = PDH_INVALID_HANDLE;
    status = COUNTER_ADDED;
    EXPECT_EQ(PDH_CSTATUS_NO_COUNTER, add_query_counter("add_perf_counter", &status, query, "\\System\\Stuck", &counter));
    EXPECT_NE(nullptr, counter);
    EXPECT_EQ(COUNTER_UNSUPPORTED, status);

    // Refused at adding: there is no handle to remove, and no entry is needed.
    pdh.refused_add = {u"\\Nope\\X"};
    pdh.removes = 0;
    pdh.validates = 0;
    counter = nullptr;
    // A null status pointer is allowed, for callers that keep no counter entry.
    EXPECT_EQ(PDH_CSTATUS_NO_OBJECT, add_query_counter("PERF_COUNTER", nullptr, query, "\\Nope\\X", &counter));
    EXPECT_EQ(0, pdh.removes);
    EXPECT_EQ(0, pdh.validates);
}

TEST_F(PerfAccess, UnknownNamesAreTriedAgainAsAnEnglishPath)
{
    pdh_query_t query = &query_token;
    const char* english = "\\Processor(_Total)\\% Processor Time";
    const std::u16string wenglish = u"\\Processor(_Total)\\% Processor Time";

    // A localized system refuses the English names: the English calls add and validate them.
    pdh.refused_add = {wenglish};
    // Refusing validation as well matters for the retry below: with the add skipped, an ordinary
    // validation that passed would leave english_validates at 1.
    pdh.refused_validate = {wenglish};
    pdh.english = {{wenglish, 0}};
    int status = -1;
    pdh_counter_t counter = nullptr;
    EXPECT_EQ(0u, add_query_counter("add_perf_counter", &status, query, english, &counter));
    EXPECT_EQ(COUNTER_ADDED, status);
    ASSERT_NE(nullptr, counter);
    // The handle points at the stored path, so this shows which path was really added.
    EXPECT_EQ(wenglish, *static_cast<std::u16string*>(counter));
    EXPECT_EQ(1, pdh.english_adds);
    EXPECT_EQ(1, pdh.english_validates);

    // A retried entry keeps its handle and is validated again through the English call.
    status = COUNTER_UNSUPPORTED;
    EXPECT_EQ(0u, add_query_counter("collect_perfstat", &status, query, english, &counter));
    EXPECT_EQ(COUNTER_ADDED, status);
    EXPECT_EQ(1, pdh.english_adds);
    EXPECT_EQ(2, pdh.english_validates);

    // Only "no such object" and "no such counter" are tried again, and the English call's own
    // refusal counts unless it too knows no such names (then the first refusal is reported):
    // an English path of an instance that does not exist yet is told as such.
    struct refusal_case {
        pdh_status_t refusal;
        std::optional<pdh_status_t> english;  // the English call's answer; none: it knows no such names
        pdh_status_t expected;
        int english_adds;
    };
    // In the third row the ordinary call knows no such object but the English one finds only the
    // instance missing, so the latter is reported. In the fourth row the English call would
    // succeed, yet it is not asked, because a missing instance is not a naming problem.
    const refusal_case cases[] = {
        {PDH_CSTATUS_NO_OBJECT, std::nullopt, PDH_CSTATUS_NO_OBJECT, 1},
        {PDH_CSTATUS_NO_COUNTER, std::nullopt, PDH_CSTATUS_NO_COUNTER, 1},
        {PDH_CSTATUS_NO_OBJECT, PDH_CSTATUS_NO_INSTANCE, PDH_CSTATUS_NO_INSTANCE, 1},
        {PDH_CSTATUS_NO_INSTANCE, 0, PDH_CSTATUS_NO_INSTANCE, 0},
        {PDH_CSTATUS_BAD_COUNTERNAME, 0, PDH_CSTATUS_BAD_COUNTERNAME, 0},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.refusal);
        // This frees the strings behind earlier handles, so counter has to be cleared before the
        // next call; a non-null handle would also make it skip the add.
        pdh = recorded_pdh_t{};
        pdh.refused_add = {u"\\Nowhere\\Nothing"};
        pdh.refusal = c.refusal;
        if (c.english)
            pdh.english = {{u"\\Nowhere\\Nothing", *c.english}};
        counter = nullptr;
        EXPECT_EQ(c.expected, add_query_counter("PERF_COUNTER", &status, query, "\\Nowhere\\Nothing", &counter));
        EXPECT_EQ(COUNTER_UNSUPPORTED, status);
        EXPECT_EQ(nullptr, counter);
        EXPECT_EQ(c.english_adds, pdh.english_adds);
    }
    // With nothing refused, the English calls must not be made at all.
    pdh = recorded_pdh_t{};
    counter = nullptr;
    EXPECT_EQ(0u, add_query_counter("PERF_COUNTER", &status, query, "\\System\\Threads", &counter));
    EXPECT_EQ(0, pdh.english_adds + pdh.english_validates);
}

TEST_F(PerfAccess, ReadRawCounterNeedsValidCallAndSample)
{
    // PDH_CSTATUS_NEW_DATA counts as a valid sample. The second read succeeds as a call but
    // returns the sample's bad status, and the third finds no sample left. The null handle works
    // because the recorded read ignores it.
    pdh.samples = {sample(5, PDH_CSTATUS_NEW_DATA), sample(6, PDH_CSTATUS_INVALID_DATA)};
    pdh_raw_counter_t raw;
    EXPECT_EQ(0u, read_raw_counter("collect_perfstat", "\\A\\B", nullptr, &raw));
    EXPECT_EQ(5, raw.first_value);
    EXPECT_EQ(PDH_CSTATUS_INVALID_DATA, read_raw_counter("collect_perfstat", "\\A\\B", nullptr, &raw));
    EXPECT_EQ(PDH_NO_DATA, read_raw_counter("collect_perfstat", "\\A\\B", nullptr, &raw));
    EXPECT_EQ(1u, log.count("collect_perfstat(): cannot get counter value \"\\A\\B\": [0xC0000BBA] recorded"));
    EXPECT_EQ(1u, log.count("collect_perfstat(): cannot get counter value \"\\A\\B\": [0x800007D5] recorded"));
}

TEST_F(PerfAccess, OneShotReadingOfAnInstantaneousCounterTakesOneSample)
{
    // The 99 must stay unread: a needless second sample would show in the collect count.
    pdh.samples = {sample(42), sample(99)};
    double value = -1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, read_counter_value_once("PERF_COUNTER", "\\System\\Threads", &value));
    // Well under a second, so the wait between two samples cannot have taken place.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(42.0, value);
    EXPECT_EQ(1, pdh.collects);
    EXPECT_EQ(0, pdh.live_queries);
    EXPECT_EQ(0, pdh.live_counters);
}

TEST_F(PerfAccess, OneShotReadingOfARateCounterTakesTwoSamplesASecondApart)
{
    pdh.rate_paths = {u"\\Processor(_Total)\\% Processor Time"};
    pdh.samples = {sample(100), sample(130)};
    double value = -1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, read_counter_value_once("PERF_COUNTER", "\\Processor(_Total)\\% Processor Time", &value));
    // Slightly less than a full second, so a wait that the clock measures as a little short still
    // passes.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    EXPECT_EQ(30.0, value);
    EXPECT_EQ(2, pdh.collects);
    // The first calculation has no older sample and is refused; the second yields 130 - 100 = 30.
    EXPECT_EQ(2, pdh.calculations);
    EXPECT_EQ(0, pdh.live_queries);
    EXPECT_EQ(0, pdh.live_counters);
}

TEST_F(PerfAccess, OneShotReadingFailuresReleaseEverything)
{
    struct failure_case {
        const char* what;
        pdh_status_t open_result;
        bool refused;
        pdh_status_t collect_result;
        std::vector<pdh_raw_counter_t> samples;
        bool rate;
        pdh_status_t value_status;
        pdh_status_t expected;
        bool calc_message;
    };
    // Each row breaks one later step than the row before. In "second sample" the rate needs
    // another reading but the list holds one, so the read ends in PDH_NO_DATA and is reported as a
    // failed calculation. In "value status" the calculation call returns 0 and only c_status
    // carries the error.
    const failure_case cases[] = {
        {"open", PDH_MEMORY_ALLOCATION_FAILURE, false, 0, {sample(1)}, false, 0, PDH_MEMORY_ALLOCATION_FAILURE, false},
        {"add", 0, true, 0, {sample(1)}, false, 0, PDH_CSTATUS_NO_OBJECT, false},
        {"collect", 0, false, PDH_NO_DATA, {sample(1)}, false, 0, PDH_NO_DATA, false},
        {"raw status", 0, false, 0, {sample(1, PDH_CSTATUS_NO_INSTANCE)}, false, 0, PDH_CSTATUS_NO_INSTANCE, false},
        {"second sample", 0, false, 0, {sample(1)}, true, 0, PDH_NO_DATA, true},
        {"value status", 0, false, 0, {sample(1)}, false, PDH_CALC_NEGATIVE_VALUE, PDH_CALC_NEGATIVE_VALUE, true},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        pdh = recorded_pdh_t{};
        pdh.open_result = c.open_result;
        pdh.collect_result = c.collect_result;
        pdh.samples = c.samples;
        pdh.value_status = c.value_status;
        if (c.refused)
            pdh.refused_add = {u"\\X\\Y"};
        if (c.rate)
            pdh.rate_paths = {u"\\X\\Y"};
        // The log keeps growing over the cases, so each one compares against the count taken
        // before its call.
        size_t messages = log.count("USER_PERF_COUNTER(): cannot calculate counter value \"\\X\\Y\"");
        double value = -1;
        EXPECT_EQ(c.expected, read_counter_value_once("USER_PERF_COUNTER", "\\X\\Y", &value));
        // A failed reading leaves the caller's value untouched.
        EXPECT_EQ(-1.0, value);
        EXPECT_EQ(0, pdh.live_queries);
        EXPECT_EQ(0, pdh.live_counters);
        EXPECT_EQ(messages + (c.calc_message ? 1 : 0),
                  log.count("USER_PERF_COUNTER(): cannot calculate counter value \"\\X\\Y\""));
    }
    EXPECT_EQ(1u, log.count("USER_PERF_COUNTER(): call to PdhOpenQuery() failed: [0xC0000BBB] recorded"));
    // The "second sample" row also ends in PDH_NO_DATA, but the count of one shows that it is not
    // logged as a failed collection.
    EXPECT_EQ(1u, log.count("USER_PERF_COUNTER(): cannot collect data \"\\X\\Y\": [0x800007D5] recorded"));
}

TEST_F(PerfAccess, CounterNamesAreCachedOnlyWhenFound)
{
    // The indexes differ from those in the other tests, so a name cached by one test cannot upset
    // the lookup counts of another.
    pdh.names = {{90001, u"Uptime"}};
    EXPECT_EQ(std::u16string(u"Uptime"), get_counter_name(90001));
    EXPECT_EQ(std::u16string(u"Uptime"), get_counter_name(90001));
    EXPECT_EQ(1, pdh.lookups);
    // The trace lines appear for cached answers too, so two calls log twice although only one
    // lookup was made.
    EXPECT_EQ(2u, log.count("In get_counter_name() pdhIndex:90001"));
    EXPECT_EQ(2u, log.count("End of get_counter_name():SUCCEED"));

    // Unknown indexes are asked for again each time, each time with an error line.
    EXPECT_EQ(std::u16string(u"UnknownPerformanceCounter"), get_counter_name(90002));
    EXPECT_EQ(std::u16string(u"UnknownPerformanceCounter"), get_counter_name(90002));
    // One lookup for the known index plus two for the unknown one, which is not cached.
    EXPECT_EQ(3, pdh.lookups);
    EXPECT_EQ(2u, log.count("PdhLookupPerfNameByIndex() failed: [0xC0000BBD] recorded"));
    EXPECT_EQ(2u, log.count("End of get_counter_name():FAIL"));
}

TEST_F(PerfAccess, CheckCounterPathTranslatesNumericNames)
{
    pdh.names = {{80002, u"System"}, {80674, u"System Up Time"}, {80006, u"% Processor Time"}};
    struct check_case {
        const char* path;
        int result;
        const char* after;
    };
    // Only names made entirely of digits are translated, so "12a" stays. An index without a name
    // still succeeds, with the placeholder in its place. The twenty-digit number is too large even
    // for 64 bits and must end as unknown, not wrap round to some valid index. A path that cannot
    // be parsed fails and is left as it was.
    const check_case cases[] = {
        {"\\80002\\80674", SUCCEED, "\\System\\System Up Time"},
        {"\\Processor(0)\\80006", SUCCEED, "\\Processor(0)\\% Processor Time"},
        {"\\80002(7)\\Threads", SUCCEED, "\\System(7)\\Threads"},
        {"\\\\HOST\\80002\\80674", SUCCEED, "\\\\HOST\\System\\System Up Time"},
        {"\\80002\\80999", SUCCEED, "\\System\\UnknownPerformanceCounter"},
        {"\\80002\\99999999999999999999", SUCCEED, "\\System\\UnknownPerformanceCounter"},
        {"\\System\\NoSuchCounter", SUCCEED, "\\System\\NoSuchCounter"},
        {"\\System\\12a", SUCCEED, "\\System\\12a"},
        {"System\\Threads", FAIL, "System\\Threads"},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.path);
        // Translation happens in place and may lengthen the path, here from 12 to 22 characters in
        // the first row, so the buffer needs the full path size.
        char path[PDH_MAX_COUNTER_PATH];
        std::strcpy(path, c.path);
        EXPECT_EQ(c.result, check_counter_path(path));
        EXPECT_STREQ(c.after, path);
    }
    EXPECT_EQ(1u, log.count("counter path converted to \"\\System\\System Up Time\""));
    // Without a numeric name there is no conversion and no such message.
    EXPECT_EQ(0u, log.count("counter path converted to \"\\System\\NoSuchCounter\""));
    EXPECT_EQ(1u, log.count("cannot get required buffer size for counter path \"System\\Threads\": [0xC0000BC0] recorded"));

    // Two looks at the same indexes cost the system no second call.
    int lookups = pdh.lookups;
    char again[PDH_MAX_COUNTER_PATH] = "\\80002\\80674";
    EXPECT_EQ(SUCCEED, check_counter_path(again));
    EXPECT_EQ(lookups, pdh.lookups);
}

TEST_F(PerfAccess, FailedRebuildLeavesThePathAndFails)
{
    pdh.names = {{70002, u"System"}};
    // The name is found but putting the path together fails, so the caller's buffer must not have
    // been changed by then.
    pdh.make_result = PDH_INSUFFICIENT_BUFFER;
    char path[PDH_MAX_COUNTER_PATH] = "\\70002\\Threads";
    EXPECT_EQ(FAIL, check_counter_path(path));
    EXPECT_STREQ("\\70002\\Threads", path);
    EXPECT_EQ(1u, log.count("check_counter_path(): cannot make counterpath \"\\70002\\Threads\": [0xC0000BC2] recorded"));
}

}  // namespace
