// The agent's search against the C library's own regcomp/regexec, called directly here.

#include <regex.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../regex_cases.h"
#include "vlkcommon/regex.h"

namespace {

using regex_cases::NO_MATCH;

// The defaults stand for no match, and equality compares position and length together, so two
// misses are equal only if both lengths are 0.
struct outcome_t {
    long position = NO_MATCH;
    size_t length = 0;
    bool operator==(const outcome_t&) const = default;
};

// GoogleTest prints both outcomes through this when an EXPECT_EQ on them fails.
std::ostream& operator<<(std::ostream& out, const outcome_t& o)
{
    return out << "{" << o.position << ", " << o.length << "}";
}

// A pattern that regcomp rejects gives the same outcome as one that matches nowhere, so callers
// cannot tell the two apart.
outcome_t libc_search(const char* pattern, const char* text, int flags)
{
    int cflags = 0;
    if ((flags & REGEX_FLAG_EXTENDED) != 0)
        cflags |= REG_EXTENDED;
    if ((flags & REGEX_FLAG_NEWLINE) != 0)
        cflags |= REG_NEWLINE;
    if ((flags & REGEX_FLAG_ICASE) != 0)
        cflags |= REG_ICASE;
    regex_t re;
    if (::regcomp(&re, pattern, cflags) != 0)
        return {};
    // One slot is enough, as it receives the whole match and groups are not compared. The offsets
    // count bytes from the start of text: a match from 65000 to 65008 becomes position 65000,
    // length 8.
    regmatch_t match[1];
    outcome_t outcome;
    if (::regexec(&re, text, 1, match, 0) == 0)
        outcome = {static_cast<long>(match[0].rm_so), static_cast<size_t>(match[0].rm_eo - match[0].rm_so)};
    ::regfree(&re);
    return outcome;
}

outcome_t agent_search(const char* pattern, const char* text, int flags)
{
    // The 99 shows whether regex_find writes the length on a miss: if it left it alone, the result
    // would differ from the length 0 that libc_search returns.
    size_t len = 99;
    const char* found = regex_find(text, pattern, flags, &len);
    return {found == nullptr ? NO_MATCH : static_cast<long>(found - text), len};
}

TEST(RegexLibc, TableIsWhatTheCLibraryGives)
{
    for (const auto& c : regex_cases::table) {
        const outcome_t libc = libc_search(c.pattern, c.text, c.flags);
        const outcome_t recorded{c.position, c.length};
        if (c.refused) {
            // Runs in the C library, refused by the agent.
            EXPECT_NE(libc.position, NO_MATCH) << "'" << c.pattern << "'";
        } else {
            EXPECT_EQ(libc, recorded) << "'" << c.pattern << "' in '" << c.text << "' flags " << c.flags;
        }
        EXPECT_EQ(agent_search(c.pattern, c.text, c.flags), recorded)
            << "'" << c.pattern << "' in '" << c.text << "' flags " << c.flags;
        // The DFA's yes or no is the C library's.
        EXPECT_EQ(regex_matches(c.text, c.pattern, c.flags), recorded.position != NO_MATCH)
            << "'" << c.pattern << "' in '" << c.text << "' flags " << c.flags;
    }
}

TEST(RegexLibc, LongLinesGiveTheWholeSearchsResult)
{
    // Lines long enough to be searched in slices of start positions: the first match and its
    // length are those of one search over the whole line.
    std::string tail_match(65000, 'x');
    // Here id=[0-9]+ first matches at offset 65000, after all the x, with length 8 for id=12345.
    tail_match += "id=12345 done";
    std::string early_and_long = "error: " + std::string(65000, 'y') + " end";
    std::string many_lines;
    // These lines take 37890 bytes, and only the line added after them holds 3000. So ok\nline
    // 3000 matches at 37887, three bytes before that line, and runs across a line end.
    for (int i = 0; i < 3000; i++)
        many_lines += "line " + std::to_string(i) + " ok\n";
    many_lines += "line 3000 FAILED\n";
    // text is a reference, so the long strings are not copied and must outlive the array.
    const struct {
        const char* pattern;
        const std::string& text;
        int flags;
    } cases[] = {
        {"id=[0-9]+", tail_match, regex_cases::CASE},
        {"x+id", tail_match, regex_cases::CASE},
        {"(x|y)*id=1", tail_match, regex_cases::CASE},
        {"done$", tail_match, regex_cases::CASE},
        {"nothing", tail_match, regex_cases::CASE},
        {"^error: y+", early_and_long, regex_cases::CASE},
        {".*end", early_and_long, regex_cases::CASE},
        {"^line [0-9]+ failed$", many_lines, regex_cases::NOCASE},
        {"ok\nline 3000", many_lines, regex_cases::CASE},
        {"[^k]+FAILED", many_lines, regex_cases::CASE},
        {"", many_lines, regex_cases::CASE},
        {"$", many_lines, regex_cases::ERE},
    };
    // No results are recorded for these texts; the C library's answer at run time is the expected
    // one, also for a miss.
    for (const auto& c : cases) {
        const outcome_t libc = libc_search(c.pattern, c.text.c_str(), c.flags);
        EXPECT_EQ(agent_search(c.pattern, c.text.c_str(), c.flags), libc) << "'" << c.pattern << "'";
        EXPECT_EQ(regex_matches(c.text.c_str(), c.pattern, c.flags), libc.position != NO_MATCH) << "'" << c.pattern << "'";
    }
}

} // namespace
