#include "vlkcommon/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "regex_cases.h"
#include "vlklog/log.h"

namespace {

using regex_cases::CASE;
using regex_cases::NO_MATCH;
using regex_cases::NOCASE;
using regex_cases::search_case_t;

struct outcome_t {
    long position;
    size_t length;
    bool operator==(const outcome_t&) const = default;
};

outcome_t run_search(const char* pattern, const char* text, int flags)
{
    size_t len = 99;
    const char* found = regex_find(text, pattern, flags, &len);
    return {found == nullptr ? NO_MATCH : static_cast<long>(found - text), len};
}

outcome_t run_search(const search_case_t& c)
{
    return run_search(c.pattern, c.text, c.flags);
}

TEST(Regex, PosixTable)
{
    // The recorded values are the C library's (checked against it in the Linux build), so
    // this holds the Windows build to the same results.
    for (const auto& c : regex_cases::table) {
        EXPECT_EQ(run_search(c), (outcome_t{c.position, c.length}))
            << "'" << c.pattern << "' in '" << c.text << "' flags " << c.flags;
        // The length is optional.
        EXPECT_EQ(regex_find(c.text, c.pattern, c.flags) == nullptr, c.position == NO_MATCH) << c.pattern;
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
    // Both search line by line.
    const char* two_lines = "a\nERR";
    EXPECT_EQ(regex_find_nocase(two_lines, "^err$", &len), two_lines + 2);
    EXPECT_EQ(len, 3u);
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

TEST(Regex, BackReferencesAreFoundOutsideBracketsOnly)
{
    const struct {
        const char* pattern;
        bool has;
    } cases[] = {
        {"(a)\\1", true},      {"(a)(b)\\2*", true},  {"x\\9", true},     {"\\\\1", false},
        {"[\\1]", false},      {"[]\\1]", false},     {"[[:digit:]\\1]", false},
        {"[^]\\1]x\\1", true}, {"\\0", false},        {"a{1}", false},    {"[\\1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(regex_has_backreference(c.pattern), c.has) << c.pattern;
}

TEST(Regex, RequiredLiterals)
{
    using list_t = std::vector<std::string>;
    const struct {
        const char* pattern;
        list_t literals;
    } cases[] = {
        {"(a|aa)*c", {"c"}},
        {"(a+)+b", {"b"}},
        {"error.*time ?out", {"error", "time", "out"}},
        {"ab+c", {"ab", "c"}},
        {"\\.log$", {".log"}},
        {"^[0-9]+ FAILED", {" FAILED"}},
        {"x{2,}y", {"x", "y"}},
        {"x{0,2}y", {"y"}},
        {"x{,3}", {}},
        {"a|b", {}},
        {"(err|warn)ing", {"ing"}},
        {"\\<word\\>", {"word"}},
        {"\\d+", {}},
        {"a{b}", {}},
        {"[ab]c", {"c"}},
        {"a.c", {"a", "c"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(regex_required_literals(c.pattern, CASE), c.literals) << c.pattern;
    // Basic syntax is not read.
    EXPECT_EQ(regex_required_literals("abc", REGEX_FLAG_NEWLINE), list_t{});
    // A line without the literal is not searched, and with it the result is the engine's.
    EXPECT_EQ(run_search("ERROR.*disk", "an error on disk 2", NOCASE), (outcome_t{3, 13}));
    EXPECT_EQ(run_search("ERROR.*disk", "an error on dusk 2", NOCASE), (outcome_t{NO_MATCH, 0}));
}

// Reads what the log file holds so far.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

TEST(Regex, SlowPatternsOnLongLinesAreBounded)
{
    const auto log_path = std::filesystem::temp_directory_path() /
                          ("vlk_regex_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".log");
    vlk_log_reset();
    ASSERT_EQ(0, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, log_path.string().c_str()));

    const std::string only_a(65535, 'a');
    const std::string a_then_c = std::string(65533, 'a') + "xc";
    const std::string a_then_b = std::string(65533, 'a') + "xb";
    const auto started = std::chrono::steady_clock::now();
    // Without the literal the line is not searched at all.
    EXPECT_EQ(run_search("(a|aa)*c", only_a.c_str(), CASE), (outcome_t{NO_MATCH, 0}));
    EXPECT_EQ(run_search("(a+)+b", only_a.c_str(), CASE), (outcome_t{NO_MATCH, 0}));
    // Refused: does not compile.
    EXPECT_EQ(run_search("(a)\\1*b", a_then_b.c_str(), CASE), (outcome_t{NO_MATCH, 0}));
    // With it the engine's search is quadratic: (a|aa)*c is cut off (no match, logged once)
    // although the DFA finds the "c", as the engine must tell where the match starts; (a+)+b
    // has no match, which the DFA tells without the engine.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(run_search("(a|aa)*c", a_then_c.c_str(), CASE), (outcome_t{NO_MATCH, 0}));
        EXPECT_EQ(run_search("(a+)+b", a_then_b.c_str(), CASE), (outcome_t{NO_MATCH, 0}));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // 10 lines at most 0.1 s each; a loaded machine gets wide room.
    EXPECT_LT(seconds, 5.0);
    std::printf("10 slow 64 KiB lines in %.3f s\n", seconds);

    // Ordinary patterns on the same thread and lines are untouched.
    EXPECT_EQ(run_search("xc$", a_then_c.c_str(), CASE), (outcome_t{65533, 2}));
    EXPECT_EQ(run_search("a+x", a_then_b.c_str(), CASE), (outcome_t{0, 65534}));
    // Short lines still match with the cut-off pattern.
    EXPECT_EQ(run_search("(a|aa)*c", "aaac", CASE), (outcome_t{0, 4}));

    vlk_log_reset();
    const std::string log = read_file(log_path);
    std::filesystem::remove(log_path);
    EXPECT_EQ(count_of(log, "'(a|aa)*c' took too long"), 1u) << log;
    EXPECT_EQ(count_of(log, "'(a+)+b' took too long"), 0u) << log;
    EXPECT_EQ(count_of(log, "took too long"), 1u) << log;
}

TEST(Regex, CachedPatternsGiveTheSameResultsAsFreshOnes)
{
    // More distinct patterns than the cache holds, with the same pattern under different flags,
    // so that hits, evictions and recompiles all happen.
    std::vector<search_case_t> cases(std::begin(regex_cases::table), std::end(regex_cases::table));
    std::vector<std::string> extra;
    for (int i = 0; i < 20; i++)
        extra.push_back(std::string("x").append(std::to_string(i)).append("+"));
    for (const auto& pattern : extra)
        cases.push_back({pattern.c_str(), "x1 x11 x7 X7", NOCASE, 0, 0});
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
            for (int i = 0; i < 200; i++) {
                for (const auto& c : regex_cases::table) {
                    if (!(run_search(c) == outcome_t{c.position, c.length}))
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

// An alternation of short words filling a 2047-byte parameter, the most a key can carry.
std::string longest_alternation()
{
    std::string pattern = "w0";
    for (int i = 1;; i++) {
        const std::string next = std::string("|w").append(std::to_string(i));
        if (pattern.size() + next.size() > 2047)
            return pattern;
        pattern += next;
    }
}

TEST(RegexCost, PatternsAcceptedAndRefused)
{
    const std::string ten_thousand_a(10000, 'a');
    const std::string two_thousand_a(2000, 'a');
    const struct {
        std::string pattern;
        std::string text; // matched by the pattern
        int flags;
        bool accepted;
    } cases[] = {
        // Log filters as administrators write them, and large but cheap counts.
        {"^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ \\[(ERROR|FATAL)\\]", "2024-03-01 12:00:00.1 [ERROR] disk", CASE, true},
        {"(disk|memory|cpu|network) (full|low|failed|unreachable)", "network unreachable", CASE, true},
        {"\\<(([0-9]{1,3})\\.){3}[0-9]{1,3}\\>", "from 10.0.12.7 port", CASE, true},
        {"[[:alnum:]._%+-]+@[[:alnum:].-]+\\.[[:alpha:]]{2,}", "mail bob@example.org", CASE, true},
        {"^.*(timeout|timed out).*$", "Connection TIMED OUT", NOCASE, true},
        {longest_alternation(), "w400", CASE, true},
        {"a{2000}", two_thousand_a, CASE, true},
        {"(a{100}){20}", two_thousand_a, CASE, true},
        {"\\(ab*\\)\\{2,5\\}", "abbab", 0, true},
        // Nested counts multiply; optional runs and loops over empty parts grow with the square.
        {"(a{1000}){1000}q1|b", "b", CASE, false},
        // A search keeps a state of 2.3 KB for each position of a long count.
        {"a{10000}", ten_thousand_a, CASE, false},
        {"(a?){1000}", "b", CASE, false},
        {"(a*)*{300}", "b", CASE, false},
        {"\\(a\\{1000\\}\\)\\{1000\\}\\|b", "b", 0, false},
        // Groups nested deeper than the estimate reads.
        {std::string(300, '(') + "b" + std::string(300, ')'), "b", CASE, false},
        {std::string(20, '(') + "b" + std::string(20, ')'), "b", CASE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 64));
        const size_t estimate = regex_compile_estimate(c.pattern, c.flags);
        EXPECT_EQ(estimate <= REGEX_COMPILE_LIMIT, c.accepted) << estimate;
        // A refused pattern counts as one that does not compile: no match.
        EXPECT_EQ(regex_find(c.text.c_str(), c.pattern.c_str(), c.flags) != nullptr, c.accepted);
        regex_compiled_t* compiled = regex_compile(c.pattern.c_str(), c.flags);
        EXPECT_EQ(compiled != nullptr, c.accepted);
        EXPECT_EQ(regex_search(compiled, c.text.c_str()) != nullptr, c.accepted);
        regex_free(compiled);
    }
    // 16.6 million copies of one letter: the engine took 3.35 GiB for it; refused without compiling.
    EXPECT_GT(regex_compile_estimate("((a{255}){255}){255}", CASE), size_t{3} << 30);
    EXPECT_EQ(run_search("((a{255}){255}){255}|b", "b", CASE), (outcome_t{NO_MATCH, 0}));
    // Every pattern of the search table is accepted.
    for (const auto& c : regex_cases::table)
        EXPECT_LE(regex_compile_estimate(c.pattern, c.flags), REGEX_COMPILE_LIMIT) << c.pattern;
}

TEST(RegexCost, RefusedPatternIsLoggedOnceWhateverTheCacheDrops)
{
    const auto log_path = std::filesystem::temp_directory_path() /
                          ("vlk_regex_cost_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".log");
    vlk_log_reset();
    ASSERT_EQ(0, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, log_path.string().c_str()));
    std::thread([] {
        for (int round = 0; round < 3; round++) {
            EXPECT_EQ(run_search("(a?){1000}", "b", CASE), (outcome_t{NO_MATCH, 0}));
            // More other patterns than the cache holds push the refused one out between rounds.
            for (size_t i = 0; i <= REGEX_CACHE_SIZE; i++)
                EXPECT_EQ(run_search(std::string("b").append(std::to_string(i)).c_str(), "b1", CASE).position, i == 1 ? 0 : NO_MATCH);
        }
    }).join();
    vlk_log_reset();
    const std::string log = read_file(log_path);
    std::filesystem::remove(log_path);
    EXPECT_EQ(count_of(log, "regular expression '(a?){1000}' is refused"), 1u) << log;
    EXPECT_EQ(count_of(log, "is refused"), 1u) << log;
}

TEST(RegexCost, CachesOfAllThreadsTogetherStayWithinTheirLimit)
{
    // Each pattern is well under the limit for one; four threads keep a full cache of them.
    std::vector<std::string> patterns;
    for (int i = 0; i < static_cast<int>(REGEX_CACHE_SIZE); i++)
        patterns.push_back(std::string("b{1000}q").append(std::to_string(i)));
    ASSERT_LE(regex_compile_estimate(patterns[0], CASE), REGEX_COMPILE_LIMIT);
    ASSERT_GT(regex_compile_estimate(patterns[0], CASE) * REGEX_CACHE_SIZE * 4, 2 * REGEX_CACHE_LIMIT);
    const std::string text = std::string(1000, 'b') + "q7";

    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int round = 0; round < 2; round++) {
                for (size_t i = 0; i < patterns.size(); i++) {
                    if ((regex_find(text.c_str(), patterns[i].c_str(), CASE) != nullptr) != (i == 7))
                        wrong++;
                }
            }
            // Hold the caches until every thread has filled its own.
            ready++;
            while (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    while (ready < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const size_t held = regex_cache_held();
    done = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(held, REGEX_CACHE_LIMIT);
    EXPECT_GT(held, 0u);
}

} // namespace
