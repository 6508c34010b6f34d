#pragma once

#include <cstddef>

#include "vlkcommon/regex.h"

// Patterns as administrators write them, with the position and length of the first match as
// the C library's regcomp/regexec give them in the C locale. The Linux build checks every
// row against the C library itself; both builds check the agent's search against the rows.
namespace regex_cases {

constexpr long NO_MATCH = -1;
constexpr int ERE = REGEX_FLAG_EXTENDED;
constexpr int CASE = REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE;
constexpr int NOCASE = CASE | REGEX_FLAG_ICASE;

struct search_case_t {
    const char* pattern;
    const char* text;
    int flags;
    long position; // NO_MATCH for none
    size_t length;
    bool refused = false; // the C library runs it; the agent refuses it (back-references)
};

inline const search_case_t table[] = {
    // Where other engines disagree: longest of the alternatives, no line feed in [^x], an
    // interval without a lower bound, word edges, a literal backslash in brackets, escapes
    // that are plain letters, no inline options.
    {"a|ab", "xabc", CASE, 1, 2},
    {"[^x]+", "ab\ncd", CASE, 0, 2},
    {"x{,3}", "x{,3}", CASE, 0, 1},
    {"\\<word\\>", "a word here", CASE, 2, 4},
    {"[a\\]]+", "a]a", CASE, 0, 2}, // the list is "a\", then "]+"
    {"\\t", "a\tb", CASE, NO_MATCH, 0},
    {"\\d+", "id=1234", CASE, 1, 1},
    {"(?i)error", "ERROR", CASE, NO_MATCH, 0},
    // Bracket expressions and classes.
    {"[[:digit:]]+", "abc 123", CASE, 4, 3},
    {"[[:alpha:]_][[:alnum:]_]*", "9 foo_1", CASE, 2, 5},
    {"[]a]+", "x]a]", CASE, 1, 3},
    {"[^]a]", "]ab", CASE, 2, 1},
    {"[a-c]+", "xxbcay", CASE, 2, 3},
    {"[[:space:]]", "a\tb", CASE, 1, 1},
    {"[.]", "a.b", CASE, 1, 1},
    {"[[:foo:]]", "foo", CASE, NO_MATCH, 0},
    // Anchors: at every line with REG_NEWLINE, only at the ends of the text without it.
    {"^b", "a\nb", CASE, 2, 1},
    {"a$", "a\nb", CASE, 0, 1},
    {"^b", "a\nb", ERE, NO_MATCH, 0},
    {"a.b", "a\nb", CASE, NO_MATCH, 0},
    {"a.b", "a\nb", ERE, 0, 3},
    {"$", "abc", CASE, 3, 0},
    {"^$", "a\n\nb", CASE, 2, 0},
    {"error$", "error\r\nnext", CASE, NO_MATCH, 0}, // a carriage return is no line end
    {"^[0-9]{4}-[0-9]{2}", "2024-01-31 boot", CASE, 0, 7},
    // Intervals.
    {"a{2,3}", "aaaa", CASE, 0, 3},
    {"a{2}", "a aa", CASE, 2, 2},
    {"(ab){2,}", "abababx", CASE, 0, 6},
    {"a{3,2}", "aaa", CASE, NO_MATCH, 0},
    {"a{1", "a{1", CASE, NO_MATCH, 0},
    {"a{b}", "a{b}", CASE, NO_MATCH, 0}, // a brace must open a count
    // Alternation and grouping: the longest of the leftmost matches.
    {"(foo|foobar)baz", "foobarbaz", CASE, 0, 9},
    {"cat|category", "category", CASE, 0, 8},
    {"(a|b)*c", "xababc", CASE, 1, 5},
    {"x(y|z)?w", "axw", CASE, 1, 2},
    {"(warn|err)(or|ing)", "an erring line", CASE, 3, 6},
    // Case-ignoring search.
    {"error", "an ERROR", NOCASE, 3, 5},
    {"[a-z]+", "ABC1", NOCASE, 0, 3},
    {"Error", "error", CASE, NO_MATCH, 0},
    {"FAIL(ED)?", "job failed", NOCASE, 4, 6},
    // The engine keeps an escaped letter's own case while it folds the text.
    {"\\d", "debug", NOCASE, NO_MATCH, 0},
    {"\\D", "debug", NOCASE, 0, 1},
    // Empty matches.
    {"", "abc", CASE, 0, 0},
    {"", "", CASE, 0, 0},
    {"x*", "abc", CASE, 0, 0},
    {"b*", "abbb", CASE, 0, 0},
    {"a||b", "b", CASE, 0, 1}, // an empty branch is allowed
    // Word operators of the engine.
    {"\\w+", "  ab_1 ", CASE, 2, 4},
    {"\\bis\\b", "this is", CASE, 5, 2},
    // Bytes above 127 are single characters in the C locale.
    {"caf\xc3\xa9", "un caf\xc3\xa9", CASE, 3, 5},
    {"f.\xa9", "caf\xc3\xa9", CASE, 2, 3},
    // Patterns that do not compile.
    {"(abc", "(abc", CASE, NO_MATCH, 0},
    {"[abc", "abc", CASE, NO_MATCH, 0},
    {"*abc", "abc", CASE, NO_MATCH, 0},
    {"abc\\", "abc\\", CASE, NO_MATCH, 0},
        // Back-references: refused by the agent, whatever the C library makes of them.
    {"(a)\\1", "aa", CASE, NO_MATCH, 0, true},
    {"(a)\\1*b", "aab", CASE, NO_MATCH, 0, true},
};

} // namespace regex_cases
