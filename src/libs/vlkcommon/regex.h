#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The agent's one regular-expression search, used by the file and web items, the rotated
// log name matching and the log and event-log filters: POSIX regular expressions as the C
// library's regcomp/regexec give them (on Windows the same engine, built from gnulib), run
// in the C locale. A pattern that does not compile counts as no match.
//
// Two matchers share the work, as in grep: gnulib's DFA matcher decides "does this text
// match" in time linear in the text (regex_matches), and the engine finds where the match is
// (regex_find), on texts the DFA accepts only. A pattern the DFA cannot take alone keeps to
// the engine: one it hands back while it runs; one with \` or \' (text ends to the engine,
// line ends to the DFA); without REG_NEWLINE, one with ^ or $ inside it; and, when case is
// ignored, one with an escaped lower-case letter or a range from a letter to another kind of
// byte, which the engine folds its own way.

// Compile flags of regex_find.
constexpr int REGEX_FLAG_EXTENDED = 1; // extended syntax (REG_EXTENDED); basic syntax without it
constexpr int REGEX_FLAG_NEWLINE = 2;  // REG_NEWLINE: '^'/'$' at line ends, '.' and [^x] take no line feed
constexpr int REGEX_FLAG_ICASE = 4;    // REG_ICASE: letters match either case

// Compiled patterns each thread keeps; the least recently used one is dropped first.
constexpr size_t REGEX_CACHE_SIZE = 16;

// Compiling has a cost that the pattern's length does not show: bounded repetitions are
// written out once per count, so nested counts multiply (((a{255}){255}){255} takes the engine
// seconds and gigabytes), and runs of optional parts make closures that grow with the square
// of their length; the search then keeps a state for each position of a match it walks
// through. Every pattern's size, compiled and searched, is estimated first
// (regex_compile_estimate) and a pattern estimated above REGEX_COMPILE_LIMIT is refused: it
// counts as a pattern that does not compile, and is logged once. All threads' caches together
// hold at most REGEX_CACHE_LIMIT of estimated size; a pattern that does not fit is compiled
// for the one search and freed after it.
constexpr size_t REGEX_COMPILE_LIMIT = size_t{8} << 20;
constexpr size_t REGEX_CACHE_LIMIT = size_t{64} << 20;
// Refused patterns each thread remembers as logged.
constexpr size_t REGEX_REFUSED_REMEMBERED = 64;
// The estimate saturates here.
constexpr size_t REGEX_ESTIMATE_MAX = size_t{1} << 40;

// The estimated compiled size the caches of all threads hold now.
size_t regex_cache_held();

// The estimated bytes the engine needs for pattern with these flags, compiled and with the
// states its search keeps (an upper bound for the shapes measured: long concatenations,
// nested counts, alternations, optional runs, loops over parts that match empty), at most
// REGEX_ESTIMATE_MAX. Linear in the pattern's length and its counts; it compiles nothing.
size_t regex_compile_estimate(std::string_view pattern, int flags);

// A pattern compiled once and searched many times, as the global regular expressions of a
// list of checks are: made by regex_compile (null when the pattern does not compile, holds a
// back-reference or is refused for its size), searched with regex_search, freed with
// regex_free. One thread at a time may search it.
struct regex_compiled_t;
regex_compiled_t* regex_compile(const char* pattern, int flags);
// As regex_find, on a compiled pattern.
const char* regex_search(regex_compiled_t* compiled, const char* text, size_t* len = nullptr);
// As regex_matches, on a compiled pattern.
bool regex_matches(regex_compiled_t* compiled, const char* text);
// The same for a text whose length the caller knows (text[length] is its terminating NUL), as
// the log filters call it for each line: no length to count, no cache to look the pattern up in.
bool regex_matches(regex_compiled_t* compiled, const char* text, size_t length);
void regex_free(regex_compiled_t* compiled);

// A pattern of the calling thread's cache held for many texts, as a log check's pass holds its
// filter over the lines it reads: looked up (or compiled and cached) once by regex_hold, null
// when it does not compile; searched by regex_held_matches, as regex_matches would, with each
// text's length given (text[length] is its terminating NUL); released by regex_release. The
// cache may drop the pattern meanwhile: the holder keeps it alive. Only the thread that
// made it may use it.
struct regex_held_t;
regex_held_t* regex_hold(const char* pattern, int flags);
bool regex_held_matches(regex_held_t* held, const char* text, size_t length);
void regex_release(regex_held_t* held);

// The engine's unanchored search is quadratic in the line length for some patterns
// ((a|aa)*c takes seconds on a 64 KiB line). Start positions are therefore tried in slices
// of at most REGEX_SLICE_WORK / length positions, and a search that has not ended within
// REGEX_LINE_LIMIT_MS, or once its pattern has used up its allowance of search time
// (REGEX_PATTERN_ALLOWANCE_MS, renewed at that much per second), counts as no match. Ordinary
// patterns end in microseconds and never come near either bound.
// The DFA reads each byte once and needs no such bound, but for its states, which it makes as
// it meets the text: a few dozen once for most patterns, but they multiply for some
// ((a|b)*a(a|b){20}c has millions; the engine has the same trouble there). A DFA that spends
// more than REGEX_LINE_LIMIT_MS making states for one text hands its pattern back to the
// engine, for that text and for good.
// So the cut-off can still apply only where the engine runs: in regex_find on a long text the
// DFA accepts (the match is there, but finding where it starts is slow), in regex_matches for
// a pattern the DFA cannot take alone (see above) or handed back. The engine's search of one
// slice, or of the longest match at the start it found, is not interrupted.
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

// Whether pattern matches text: regex_find(text, pattern, flags) != nullptr, decided by the
// DFA where it can take the pattern, so in time linear in the text. For the callers that need
// only yes or no (log, logrt and event-log filters, global regular expressions, rotated log
// names, vfs.file.regmatch).
bool regex_matches(const char* text, const char* pattern, int flags);

// regex_matches with REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE.
bool regex_matches_case(const char* text, const char* pattern);

// regex_matches with REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE | REGEX_FLAG_ICASE.
bool regex_matches_nocase(const char* text, const char* pattern);

// True when pattern holds a back-reference (\1 ... \9 outside a bracket expression). The
// engine would run them, but their cost grows exponentially with the text, so the agent
// treats such a pattern as one that does not compile.
bool regex_has_backreference(std::string_view pattern);

// Literal texts every match of pattern must contain (empty when none can be told); a line
// without one of them cannot match, so the search is skipped. Conservative: anything it does
// not understand simply adds nothing.
std::vector<std::string> regex_required_literals(std::string_view pattern, int flags);

// Texts of which every match of pattern contains at least one (empty when none can be told):
// from the first group of plain branches the pattern needs, such as \[(ERROR|WARN)\], each
// branch with the literal bytes right before and after the group ("[ERROR]", "[WARN]").
// Conservative as regex_required_literals is.
std::vector<std::string> regex_required_alternatives(std::string_view pattern, int flags);
