#include "vlkcommon/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long NO_MATCH = -1;

struct search_case_t {
    const char* text;
    const char* pattern;
    int flags;
    long position; // NO_MATCH for none
    size_t length;
};

constexpr int CASE = REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE;
constexpr int NOCASE = CASE | REGEX_FLAG_ICASE;

const search_case_t search_cases[] = {
    // Case: the capitalised word is found only by the case-blind search.
    {"an Error occurred", "error", CASE, NO_MATCH, 0},
    {"an Error occurred", "error", NOCASE, 3, 5},
    {"an Error occurred", "ERROR|occ", NOCASE, 3, 5},
    // Position and length of the first match.
    {"abc123def456", "[0-9]+", CASE, 3, 3},
    {"abc", "", CASE, 0, 0},
    {"", "", CASE, 0, 0},
    {"", "x", CASE, NO_MATCH, 0},
    {"size=42 KiB", "([0-9]+) (KiB|MiB)", CASE, 5, 6},
    {"a{b}", "a{b}", CASE, 0, 4}, // a brace that opens no count is a literal
    // Line anchors inside the text, and '.' that stops at a line end.
    {"first\nsecond line\n", "^second", CASE, 6, 6},
    {"first\nsecond line\n", "first$", CASE, 0, 5},
    {"one\ntwo", "one.two", CASE, NO_MATCH, 0},
    {"one\ntwo", "^two$", CASE, 4, 3},
    // CR LF ends a line like LF: '$' before the pair, '.' leaves the CR out.
    {"error\r\nnext", "error$", CASE, 0, 5},
    {"Server: web\r\nDate: x\r\n", "Server: .*", CASE, 0, 11},
    {"a\r\nb", "^b", CASE, 3, 1},
    // Without the line flag the text is one string.
    {"one\ntwo", "one.two", REGEX_FLAG_EXTENDED, 0, 7},
    {"one\ntwo", "^two", REGEX_FLAG_EXTENDED, NO_MATCH, 0},
    {"one\ntwo\n", "two$", REGEX_FLAG_EXTENDED, NO_MATCH, 0},
    // Patterns that do not compile.
    {"(abc", "(abc", CASE, NO_MATCH, 0},
    {"abc", "[abc", CASE, NO_MATCH, 0},
    {"abc", "*abc", CASE, NO_MATCH, 0},
};

TEST(Regex, SearchTable)
{
    for (const auto& c : search_cases) {
        size_t len = 99;
        const char* found = regex_find(c.text, c.pattern, c.flags, &len);
        const long position = found == nullptr ? NO_MATCH : static_cast<long>(found - c.text);
        EXPECT_EQ(position, c.position) << "'" << c.pattern << "' in '" << c.text << "' flags " << c.flags;
        EXPECT_EQ(len, c.length) << "'" << c.pattern << "' in '" << c.text << "' flags " << c.flags;
        // The length is optional.
        EXPECT_EQ(regex_find(c.text, c.pattern, c.flags), found);
    }
}

TEST(Regex, CaseWrappers)
{
    const char* text = "log: Error 7";
    size_t len = 0;
    EXPECT_EQ(regex_find_case(text, "error", &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(regex_find_nocase(text, "error [0-9]", &len), text + 5);
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(regex_find_case(text, "Error", &len), text + 5);
    EXPECT_EQ(len, 5u);
}

TEST(Regex, NullTextGivesNoneAndZeroLength)
{
    size_t len = 99;
    EXPECT_EQ(regex_find_case(nullptr, "", &len), nullptr);
    EXPECT_EQ(len, 0u);
    len = 99;
    EXPECT_EQ(regex_find_nocase("abc", nullptr, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(Regex, CatastrophicPatternReturns)
{
    // Exponential backtracking is cut off by the limits and reported as no match.
    const std::string text = std::string(40, 'a') + "b";
    size_t len = 99;
    EXPECT_EQ(regex_find_case(text.c_str(), "(a+)+$", &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(regex_find_case(text.c_str(), "(a|aa)*c", &len), nullptr);
    // The thread can still search afterwards.
    EXPECT_EQ(regex_find_case(text.c_str(), "a+b", &len), text.c_str());
    EXPECT_EQ(len, text.size());
}

TEST(Regex, LongLineStaysWithinLimits)
{
    // A full 64 KiB log line with a repeated group still matches: the limits stop runaways,
    // not ordinary filters.
    const std::string text = std::string(65530, 'x') + "error";
    size_t len = 0;
    EXPECT_EQ(regex_find_case(text.c_str(), "^(x|y)*error$", &len), text.c_str());
    EXPECT_EQ(len, text.size());
    EXPECT_EQ(regex_find_case(text.c_str(), ".*error", &len), text.c_str());
    EXPECT_EQ(len, text.size());
}

struct outcome_t {
    long position;
    size_t length;
    bool operator==(const outcome_t&) const = default;
};

outcome_t run_search(const search_case_t& c)
{
    size_t len = 99;
    const char* found = regex_find(c.text, c.pattern, c.flags, &len);
    return {found == nullptr ? NO_MATCH : static_cast<long>(found - c.text), len};
}

TEST(Regex, CachedPatternsGiveTheSameResultsAsFreshOnes)
{
    // More distinct patterns than the cache holds, with the same pattern under different flags,
    // so that hits, evictions and recompiles all happen.
    std::vector<search_case_t> cases(std::begin(search_cases), std::end(search_cases));
    std::vector<std::string> extra;
    for (int i = 0; i < 20; i++)
        extra.push_back(std::string("x").append(std::to_string(i)).append("+"));
    for (const auto& pattern : extra)
        cases.push_back({"x1 x11 x7 X7", pattern.c_str(), NOCASE, 0, 0});
    ASSERT_GT(cases.size(), 2 * REGEX_CACHE_SIZE);

    // Reference: every search in a new thread, whose cache starts empty.
    std::vector<outcome_t> fresh;
    for (const auto& c : cases) {
        outcome_t outcome{};
        std::thread([&] { outcome = run_search(c); }).join();
        fresh.push_back(outcome);
    }

    for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < cases.size(); i++) {
            // Forward, backward and in an interleaved order.
            const size_t k = round == 0 ? i : round == 1 ? cases.size() - 1 - i : (i * 7) % cases.size();
            EXPECT_EQ(run_search(cases[k]), fresh[k]) << "round " << round << " '" << cases[k].pattern << "'";
        }
    }
}

TEST(Regex, ThreadsSearchAtOnce)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (size_t t = 0; t < failures.size(); t++) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 500; i++) {
                for (const auto& c : search_cases) {
                    const outcome_t outcome = run_search(c);
                    if (outcome.position != c.position || outcome.length != c.length)
                        failures[t]++;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

} // namespace
