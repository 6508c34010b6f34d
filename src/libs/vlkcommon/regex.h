#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The agent's one regular-expression search, used by the file and web items, the rotated
// log name matching and the log and event-log filters: POSIX regular expressions as the C
// library's regcomp/regexec give them (on Windows the same engine, built from gnulib), run
// in the C locale. A pattern that does not compile counts as no match.

// Compile flags of regex_find.
constexpr int REGEX_FLAG_EXTENDED = 1; // extended syntax (REG_EXTENDED); basic syntax without it
constexpr int REGEX_FLAG_NEWLINE = 2;  // REG_NEWLINE: '^'/'$' at line ends, '.' and [^x] take no line feed
constexpr int REGEX_FLAG_ICASE = 4;    // REG_ICASE: letters match either case

// Compiled patterns each thread keeps; the least recently used one is dropped first.
constexpr size_t REGEX_CACHE_SIZE = 16;

// The engine's unanchored search is quadratic in the line length for some patterns
// ((a|aa)*c takes seconds on a 64 KiB line). Start positions are therefore tried in slices
// of at most REGEX_SLICE_WORK / length positions, and a search that has not ended within
// REGEX_LINE_LIMIT_MS, or once its pattern has used up its allowance of search time
// (REGEX_PATTERN_ALLOWANCE_MS, renewed at that much per second), counts as no match. Ordinary
// patterns end in microseconds and never come near either bound.
constexpr size_t REGEX_SLICE_WORK = size_t{1} << 22;
constexpr int REGEX_LINE_LIMIT_MS = 100;
constexpr int REGEX_PATTERN_ALLOWANCE_MS = 250;

// The first match of pattern in text: a pointer to where it starts, or null when text is
// null, the pattern does not compile or nothing matches. *len (when given) receives the
// match length, 0 when there is no match.
const char* regex_find(const char* text, const char* pattern, int flags, size_t* len = nullptr);

// regex_find with REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE.
const char* regex_find_case(const char* text, const char* pattern, size_t* len = nullptr);

// regex_find with REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE | REGEX_FLAG_ICASE.
const char* regex_find_nocase(const char* text, const char* pattern, size_t* len = nullptr);

// True when pattern holds a back-reference (\1 ... \9 outside a bracket expression). The
// engine would run them, but their cost grows exponentially with the text, so the agent
// treats such a pattern as one that does not compile.
bool regex_has_backreference(std::string_view pattern);

// Literal texts every match of pattern must contain (empty when none can be told); a line
// without one of them cannot match, so the search is skipped. Conservative: anything it does
// not understand simply adds nothing.
std::vector<std::string> regex_required_literals(std::string_view pattern, int flags);
