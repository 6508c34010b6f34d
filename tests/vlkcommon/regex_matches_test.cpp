// regex_matches (the DFA's answer) against the engine's own regcomp/regexec, called directly:
// the C library's on Linux, gnulib's regex module on win64.

#include <regex.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "regex_cases.h"
#include "vlkcommon/global_regexp.h"
#include "vlkcommon/regex.h"
#include "vlkcommon/result_codes.h"

namespace {

using regex_cases::CASE;
using regex_cases::ERE;
using regex_cases::NOCASE;
using regex_cases::NO_MATCH;

// The text with line feeds and bytes above 127 written as escapes, for failure messages.
std::string shown(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) > 127) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// -1 when the engine does not compile the pattern, else whether it matches.
int engine_matches(const std::string& pattern, const std::string& text, int flags)
{
    int cflags = REG_NOSUB;
    if ((flags & REGEX_FLAG_EXTENDED) != 0)
        cflags |= REG_EXTENDED;
    if ((flags & REGEX_FLAG_NEWLINE) != 0)
        cflags |= REG_NEWLINE;
    if ((flags & REGEX_FLAG_ICASE) != 0)
        cflags |= REG_ICASE;
    regex_t re;
    if (regcomp(&re, pattern.c_str(), cflags) != 0)
        return -1;
    const int found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0 ? 1 : 0;
    regfree(&re);
    return found;
}

TEST(RegexMatches, TableGivesTheEnginesAnswers)
{
    for (const auto& c : regex_cases::table) {
        EXPECT_EQ(regex_matches(c.text, c.pattern, c.flags), c.position != NO_MATCH)
            << "'" << c.pattern << "' in '" << c.text << "' flags " << c.flags;
        regex_compiled_t* compiled = regex_compile(c.pattern, c.flags);
        EXPECT_EQ(regex_matches(compiled, c.text), c.position != NO_MATCH) << "compiled '" << c.pattern << "'";
        regex_free(compiled);
    }
    EXPECT_FALSE(regex_matches(nullptr, "a", CASE));
    EXPECT_FALSE(regex_matches("a", nullptr, CASE));
    EXPECT_FALSE(regex_matches(nullptr, "a"));
}

// Small random patterns over the constructs where engines part (anchors and line feeds, word
// edges, brackets and classes, ranges and escapes under ignored case, repetitions, empty
// branches) and short texts of the same bytes: every answer is the engine's.
TEST(RegexMatches, RandomPatternsGiveTheEnginesAnswers)
{
    static const char* const atoms[] = {
        "a", "b", "A", "B", "_", " ", "\n", ".", "x", "\xe9", "[ab]", "[^a]", "[^\n]", "[[:space:]]", "[[:upper:]]",
        "[[:lower:]]", "[[:punct:]]", "[a-c]", "[A-Z]", "[0-z]", "[Z-a]", "[_-b]", "[]a]", "[^]b]", "\\w", "\\W", "\\s",
        "\\S", "\\b", "\\B", "\\<", "\\>", "\\`", "\\'", "^", "$", "\\.", "\\d", "\\D", "\\a", "\\n", "\\_", "()",
    };
    static const char* const repeats[] = {"", "", "", "*", "+", "?", "{2}", "{0,1}", "{1,}", "{,2}"};
    static const char text_bytes[] = "aAbB_ \nx.0\xe9Z";
    static const int flag_sets[] = {ERE, CASE, NOCASE, ERE | REGEX_FLAG_ICASE};
    unsigned seed = 2027;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto atom = [&](auto&& self, int depth) -> std::string {
        if (depth < 2 && next(6) == 0) {
            std::string group(1, '(');
            group += self(self, depth + 1);
            while (next(2) == 0) {
                group += '|';
                group += self(self, depth + 1);
            }
            group += ')';
            return group;
        }
        return atoms[next(std::size(atoms))];
    };
    int compared = 0;
    int matched = 0;
    for (int p = 0; p < 1500; p++) {
        std::string pattern;
        const unsigned parts = 1 + next(4);
        for (unsigned i = 0; i < parts; i++) {
            pattern += atom(atom, 0);
            pattern += repeats[next(std::size(repeats))];
        }
        if (next(8) == 0) {
            pattern += '|';
            pattern += atom(atom, 1);
        }
        for (int t = 0; t < 8; t++) {
            std::string text;
            const unsigned length = next(10);
            for (unsigned i = 0; i < length; i++)
                text += text_bytes[next(sizeof text_bytes - 1)];
            for (const int flags : flag_sets) {
                const int expected = engine_matches(pattern, text, flags);
                const bool got = regex_matches(text.c_str(), pattern.c_str(), flags);
                EXPECT_EQ(got, expected == 1)
                    << "'" << shown(pattern) << "' in '" << shown(text) << "' flags " << flags;
                // The engine's search, run only where the DFA accepts, agrees too.
                EXPECT_EQ(regex_find(text.c_str(), pattern.c_str(), flags) != nullptr, expected == 1) << pattern;
                compared++;
                matched += expected == 1;
            }
        }
    }
    // Both answers are well represented.
    EXPECT_GT(matched, compared / 10);
    EXPECT_LT(matched, compared * 9 / 10);
}

TEST(RegexMatches, QuadraticPatternsAnswerRightOnLongLines)
{
    const std::string a_then_c = std::string(65533, 'a') + "xc";
    const std::string a_then_b = std::string(65533, 'a') + "xb";
    const std::string only_a_b = std::string(65535, 'a') + "b";
    const struct {
        const char* pattern;
        const std::string& text;
        bool matches;
    } cases[] = {
        {"(a|aa)*c", a_then_c, true}, // the "c" alone
        {"(a+)+b", only_a_b, true},
        {"(a+)+b", a_then_b, false},
        {"(a|aa)*c$", a_then_c, true},
        {"^(a|aa)*c", a_then_c, false},
        {"[0-9]{3,}", a_then_c, false},
    };
    const auto started = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        // Through the log filter, and with global expressions compiled once.
        EXPECT_EQ(match_with_regexps(nullptr, 0, c.text.c_str(), c.pattern, 1) == SUCCEED, c.matches) << c.pattern;
        regex_compiled_t* compiled = regex_compile(c.pattern, CASE);
        EXPECT_EQ(regex_matches(compiled, c.text.c_str()), c.matches) << c.pattern;
        regex_free(compiled);
    }
    // Linear in the line: milliseconds; the engine alone was cut off after 100 ms a line and
    // answered "no" for the lines that match. Room for a loaded machine.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 2.0);
}

TEST(RegexMatches, DfaWhoseStatesMultiplyHandsThePatternBack)
{
    // (a|b)*a(a|b){20}c has a state for each window of the last 21 letters: on this line the
    // DFA would make a state a byte or so (about a second), so it stops at the line limit and
    // hands the pattern to the engine, whose search is bounded by its cut-off. The answers stay
    // the engine's, on this line and on short ones after it.
    std::string line = "c";
    unsigned seed = 7;
    for (int i = 0; i < 16383; i++) {
        seed = seed * 1103515245u + 12345u;
        line += (seed >> 16) % 2 == 0 ? 'a' : 'b';
    }
    std::string match = "xa";
    match.append(20, 'b').push_back('c');
    std::string no_match = "x";
    no_match.append(21, 'b').push_back('c');
    const auto started = std::chrono::steady_clock::now();
    regex_compiled_t* compiled = regex_compile("(a|b)*a(a|b){20}c", CASE);
    EXPECT_FALSE(regex_matches(compiled, line.c_str()));
    EXPECT_TRUE(regex_matches(compiled, match.c_str()));
    EXPECT_FALSE(regex_matches(compiled, no_match.c_str()));
    regex_free(compiled);
    // The DFA's limit, then one slice of the engine's search (about a second natively): room
    // for a loaded machine and the sanitizers.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 15.0);
}

} // namespace
