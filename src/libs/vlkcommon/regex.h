#pragma once

#include <cstddef>

// The agent's one regular-expression search, used by the file and web items, the rotated
// log name matching and the log and event-log filters. Patterns are handled by PCRE2 in
// byte mode; a pattern that does not compile, or a search that runs into the match, depth
// or heap limits, counts as no match.

// Compile flags of regex_find.
constexpr int REGEX_FLAG_EXTENDED = 1; // accepted for the callers' sake: the syntax is always PCRE2's
constexpr int REGEX_FLAG_NEWLINE = 2;  // '^'/'$' at every line end, '.' never crosses a line end
constexpr int REGEX_FLAG_ICASE = 4;    // ASCII letters match either case

// Bounds of one search, so that no pattern sent by a server can stall a thread; wide enough
// for a repeated group over a whole 64 KiB log line.
constexpr unsigned REGEX_MATCH_LIMIT = 1000000;
constexpr unsigned REGEX_DEPTH_LIMIT = 250000;
constexpr unsigned REGEX_HEAP_LIMIT_KIB = 65536;
constexpr size_t REGEX_JIT_STACK_MAX = 4 * 1024 * 1024;

// Compiled patterns each thread keeps; the least recently used one is dropped first.
constexpr size_t REGEX_CACHE_SIZE = 16;

// The first match of pattern in text: a pointer to where it starts, or null when text is
// null, the pattern does not compile or nothing matches. *len (when given) receives the
// match length, 0 when there is no match.
const char* regex_find(const char* text, const char* pattern, int flags, size_t* len = nullptr);

// regex_find with REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE.
const char* regex_find_case(const char* text, const char* pattern, size_t* len = nullptr);

// regex_find with REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE | REGEX_FLAG_ICASE.
const char* regex_find_nocase(const char* text, const char* pattern, size_t* len = nullptr);
