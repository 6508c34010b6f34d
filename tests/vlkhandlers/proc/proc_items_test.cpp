/*
 * Runs the process count and process info handlers against a fixed table and compares their text
 * results. The fixture hands four fake functions to the handlers' process source; these read the
 * globals processes and listing_fails, which SetUp fills again before each test so that no test
 * sees another's changes. A handler call goes through ask, which turns the result into plain text.
 * The remaining tests call the aggregation, text matching and id listing functions directly,
 * without the fake table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vlkcommon/result_codes.h"
#include "vlkitems/item_result.h"
#include "vlkhandlers/proc/proc_items.h"

// The process items over a table of made-up processes installed in place of the system's.

namespace {

struct fake_process_t {
    std::string name;   // "" : the name cannot be read
    std::string owner;  // "" : the owner cannot be read
    double value = 0;
    int status = PROC_VALUE_OK;
};

std::vector<fake_process_t> processes;
bool listing_fails = false;

// The opaque process given to visit points into the global vector, and the other fakes cast it
// back, so the vector must not change during a walk. A stop asked for by visit still counts as a
// successful listing; only listing_fails makes it fail.
bool fake_enumerate(bool (*visit)(void*, void*), void* context)
{
    if (listing_fails)
        return false;
    for (fake_process_t& p : processes) {
        if (!visit(context, &p))
            break;
    }
    return true;
}

bool fake_name(void* process, std::string* name)
{
    *name = static_cast<fake_process_t*>(process)->name;
    return !name->empty();
}

bool fake_owner(void* process, std::string* owner)
{
    *owner = static_cast<fake_process_t*>(process)->owner;
    return !owner->empty();
}

int fake_attribute(void* process, proc_attribute_t attribute, double* value)
{
    // The test for unsupported attributes goes by enum order: PROC_ATTR_IO_READ_B and whatever
    // follows it are refused. Page faults come back doubled, so a handler that asked for the wrong
    // attribute would show it: 7168 becomes 14336. The value is written even when the status is
    // not PROC_VALUE_OK, so a caller that ignored the status would get a wrong sum.
    const auto* p = static_cast<fake_process_t*>(process);
    // Like a system without GetProcessIoCounters.
    if (attribute >= PROC_ATTR_IO_READ_B)
        return PROC_VALUE_UNSUPPORTED;
    *value = attribute == PROC_ATTR_PF ? p->value * 2 : p->value;
    return p->status;
}

class ProcItems : public ::testing::Test {
protected:
    void SetUp() override
    {
        listing_fails = false;
        // Four entries are svchost.exe when case is ignored, and three of them have a usable
        // value: 1024 + 4096 + 2048 = 7168. The two values of 99 belong to entries with something
        // unreadable and would spoil the expected sums if they were taken in.
        processes = {
            {"svchost.exe", "SYSTEM", 1024},
            {"SvcHost.EXE", "NETWORK SERVICE", 4096},
            {"svchost.exe", "LOCAL SERVICE", 2048},
            {"explorer.exe", "alice", 30000},
            {"", "SYSTEM", 99},             // name unreadable
            {"svchost.exe", "", 99, PROC_VALUE_GONE},  // owner unreadable, gone before its value
        };
    }

    // The result's text, or "FAIL".
    static std::string ask(int (*handler)(const char*, const char*, unsigned, item_result_t*), const char* params)
    {
        // The text is copied into a string of its own before result_free, which runs for a failed
        // handler call too.
        item_result_t result;
        result_init(&result);
        std::string text = "FAIL";
        if (handler("key", params, 0, &result) == HANDLER_OK)
            text = result_get_text(&result);
        result_free(&result);
        return text;
    }

    service_guard_t<proc_source_t> source_{proc_source_t{fake_enumerate, fake_name, fake_owner, fake_attribute}};
};

TEST_F(ProcItems, CountsByNameAndUserInEitherCase)
{
    // An unreadable field matters only when it is filtered on. Without filters all 6 entries
    // count, the nameless one included; svchost.exe alone counts the one without an owner; and
    // ",SYSTEM" counts the nameless one.
    const std::pair<const char*, const char*> cases[] = {
        {"", "6"},
        {"svchost.exe", "4"},
        {"SVCHOST.EXE", "4"},
        {"svchost", "0"},           // the whole name
        {"svchost.exe,", "4"},
        {",SYSTEM", "2"},
        {",system", "2"},
        {"svchost.exe,network service", "1"},
        {"svchost.exe,NETWORK", "0"},
        {"nosuch.exe", "0"},
        {"a,b,c", "FAIL"},
    };
    for (const auto& [params, expected] : cases)
        EXPECT_EQ(ask(proc_num_handler, params), expected) << params;

    // A name of 259 characters is still accepted and matches nothing, hence 0; one of 260 is a
    // parameter error.
    const std::string longest(259, 'x');
    EXPECT_EQ(ask(proc_num_handler, longest.c_str()), "0");
    EXPECT_EQ(ask(proc_num_handler, (longest + "x").c_str()), "FAIL");
    // A user that does not fit means any user.
    EXPECT_EQ(ask(proc_num_handler, ("svchost.exe," + longest + "x").c_str()), "4");

    listing_fails = true;
    EXPECT_EQ(ask(proc_num_handler, ""), "FAIL");
}

TEST_F(ProcItems, AggregatesTheAttributeOverMatchingProcesses)
{
    // The average is 7168 / 3 = 2389.333333: the fourth svchost.exe, gone before its value was
    // read, is left out of the divisor as well as the sum. Attribute and mode words are
    // case-sensitive, unlike process names, and an empty name is refused here although the count
    // accepts it.
    const std::pair<const char*, const char*> cases[] = {
        {"svchost.exe,vmsize,min", "1024.000000"},
        {"svchost.exe,vmsize,max", "4096.000000"},
        {"svchost.exe,vmsize,avg", "2389.333333"},
        {"svchost.exe,vmsize,sum", "7168.000000"},
        {"svchost.exe", "2389.333333"},        // vmsize, avg
        {"svchost.exe,,sum", "7168.000000"},
        {"svchost.exe,pf,sum", "14336.000000"},
        {"svchost.exe,wkset,max", "4096.000000"},
        {"nosuch.exe,ktime,max", "0.000000"},
        {"svchost.exe,VMSIZE", "FAIL"},
        {"svchost.exe,vmsize,median", "FAIL"},
        {"svchost.exe,vmsize,AVG", "FAIL"},
        {"", "FAIL"},
        {"a,b,c,d", "FAIL"},
        // An attribute the system cannot give fails only when a process matches.
        {"svchost.exe,io_read_b", "FAIL"},
        {"nosuch.exe,io_other_op", "0.000000"},
    };
    for (const auto& [params, expected] : cases)
        EXPECT_EQ(ask(proc_info_handler, params), expected) << params;

    // A failed listing gives zero here, the same as no match, whereas the count item fails.
    listing_fails = true;
    EXPECT_EQ(ask(proc_info_handler, "svchost.exe,vmsize,sum"), "0.000000");
}

// The second argument is the number of values already taken in, the third the accumulator so far.
// For the average the accumulator is the running mean: two values with mean 3 and a new 6 give (2
// * 3 + 6) / 3 = 4.
TEST(ProcAggregate, RulesFromTheFirstValueOn)
{
    // The first value replaces the accumulator for min and max, whatever it held.
    EXPECT_EQ(proc_aggregate(PROC_AGG_MIN, 0, 0.0, 5.0), 5.0);
    EXPECT_EQ(proc_aggregate(PROC_AGG_MAX, 0, 0.0, -5.0), -5.0);
    EXPECT_EQ(proc_aggregate(PROC_AGG_MIN, 1, 5.0, 7.0), 5.0);
    EXPECT_EQ(proc_aggregate(PROC_AGG_MAX, 1, 5.0, 7.0), 7.0);
    EXPECT_EQ(proc_aggregate(PROC_AGG_AVG, 0, 0.0, 6.0), 6.0);
    EXPECT_EQ(proc_aggregate(PROC_AGG_AVG, 2, 3.0, 6.0), 4.0);
    EXPECT_EQ(proc_aggregate(PROC_AGG_SUM, 3, 3.0, 6.0), 9.0);
}

TEST(ProcTextMatches, WholeTextAsciiCaseInsensitive)
{
    EXPECT_TRUE(proc_text_matches("svchost.exe", "SVCHOST.EXE"));
    EXPECT_TRUE(proc_text_matches("Network Service", "NETWORK SERVICE"));
    EXPECT_FALSE(proc_text_matches("svchost", "svchost.exe"));
    EXPECT_FALSE(proc_text_matches("svchost.exe", "svchost"));
    EXPECT_FALSE(proc_text_matches("svchost.ex_", "svchost.exe"));
    // Only ASCII letters fold: other bytes compare as they are.
    EXPECT_FALSE(proc_text_matches("\xc3\xa9.exe", "\xc3\x89.exe"));
    EXPECT_TRUE(proc_text_matches("\xc3\xa9.exe", "\xc3\xa9.EXE"));
}

// A process table larger than the first array: the list grows until the call leaves room.
TEST(ListProcessIds, GrowsUntilTheArrayIsNotFull)
{
    // The sizes sit around the first capacity because a table of exactly that size fills the array
    // and cannot be told from a truncated one, so it needs a larger array, while one id fewer is
    // known to be complete.
    for (size_t total : {size_t{0}, size_t{10}, PROC_IDS_FIRST_CAPACITY - 1, PROC_IDS_FIRST_CAPACITY,
                         PROC_IDS_FIRST_CAPACITY + 1, size_t{10000}}) {
        std::vector<uint32_t> ids;
        size_t calls = 0;
        struct ctx_t {
            size_t total;
            size_t* calls;
        } ctx{total, &calls};
        auto fill = [](uint32_t* out, size_t capacity, size_t* filled, void* context) {
            auto* c = static_cast<ctx_t*>(context);
            (*c->calls)++;
            *filled = c->total < capacity ? c->total : capacity;
            for (size_t i = 0; i < *filled; i++)
                out[i] = static_cast<uint32_t>(4 * (i + 1));
            return true;
        };
        ASSERT_TRUE(list_process_ids(fill, &ctx, &ids));
        ASSERT_EQ(ids.size(), total);
        if (total > 0) {
            // Ids rise in steps of 4, so the last one shows that the list ends with the table's
            // final entry.
            EXPECT_EQ(ids.back(), 4 * total);
        }
    }
    auto failing = [](uint32_t*, size_t, size_t*, void*) { return false; };
    std::vector<uint32_t> ids;
    EXPECT_FALSE(list_process_ids(failing, nullptr, &ids));
}

} // namespace
