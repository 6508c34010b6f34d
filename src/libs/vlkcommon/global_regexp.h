#pragma once

#include <cstddef>
#include <vector>

struct regex_compiled_t;
struct regex_held_t;

// Global regular expressions: named filter rules that the active server sends with the list
// of checks. A log or event-log check names them with "@name" in place of a pattern. Each
// active checks thread keeps its own list, so nothing here takes a lock.

constexpr int REGEXP_KIND_SUBSTRING = 0;     // the text contains expression
constexpr int REGEXP_KIND_ANY_OF = 1;        // the text contains one of the exp_delimiter-separated strings
constexpr int REGEXP_KIND_NOT_SUBSTRING = 2; // the text does not contain expression
constexpr int REGEXP_KIND_MATCHES = 3;       // the regular expression matches somewhere in the text
constexpr int REGEXP_KIND_NOT_MATCHES = 4;   // the regular expression matches nowhere in the text

// The list grows by this many entries at a time.
constexpr int GLOBAL_REGEXP_GROWTH = 16;

// What one list of checks may bring: rules past these limits are kept by name only, as
// refused rules, so that a check naming them can be told apart from one naming nothing.
// An expression longer than this is not used (the key parameter that names a rule holds no
// more either).
constexpr size_t GLOBAL_REGEXP_EXPRESSION_MAX = 2047;
// Rules in use at most.
constexpr int GLOBAL_REGEXP_MAX_COUNT = 1000;
// Their estimated compiled size together at most (regex_compile_estimate; the length for
// the kinds that are not regular expressions).
constexpr size_t GLOBAL_REGEXP_MAX_TOTAL = size_t{32} << 20;

// One rule as received; the field names are the JSON member names.
struct global_regexp_t {
    char* name;       // owned; several rules may share one name
    char* expression; // owned
    int expression_type;
    char exp_delimiter;  // separator for REGEXP_KIND_ANY_OF; '\0' splits nothing
    int case_sensitive;  // 1 or 0; any other value makes the rule fail
    // The regular expression of REGEXP_KIND_MATCHES and REGEXP_KIND_NOT_MATCHES, compiled once
    // when the rule is added (owned; null when it does not compile or is refused for its size).
    regex_compiled_t* compiled;
    // Why the rule is not used, or null: a refused rule fails every text, and a check that
    // names it is not supported.
    const char* refused;
};

// The estimated compiled size of a rule (regex_compile_estimate of a regular expression's
// flags, the length of the other kinds' text).
size_t global_regexp_cost(const char* expression, int expression_type, int case_sensitive);

// Appends a rule with copies of name and expression, growing *list by GLOBAL_REGEXP_GROWTH
// entries when *count has reached *capacity.
void global_regexp_add(global_regexp_t** list, int* capacity, int* count, const char* name, const char* expression,
                       int expression_type, char exp_delimiter, int case_sensitive);

// Appends a rule as global_regexp_add does, but refused, with the reason (a static text) it
// is not used: nothing is compiled and it fails every text.
void global_regexp_add_refused(global_regexp_t** list, int* capacity, int* count, const char* name,
                               const char* expression, int expression_type, char exp_delimiter, int case_sensitive,
                               const char* reason);

// For a pattern "@name": the reason of the first refused rule of that name; null for any
// other pattern or when no rule of the name is refused.
const char* global_regexp_refusal(const global_regexp_t* list, int count, const char* pattern);

// Frees the strings of the first *count entries and sets *count to 0; the array and its
// capacity stay for the next list.
void global_regexp_clear(global_regexp_t* list, int* count);

// Clears the list and frees the array as well (*list null, *capacity 0): for a thread's end.
void global_regexp_free(global_regexp_t** list, int* capacity, int* count);

// SUCCEED when text passes pattern, FAIL when not:
// - a null or empty pattern passes every text;
// - "@name" passes when at least one rule has that name and every rule of that name passes,
//   each by its own case_sensitive (the case_sensitive argument is not used);
// - anything else is a regular expression, searched case-sensitively for 1 and case-blind
//   for 0; any other value, no match or a pattern that does not compile give FAIL.
// A null text is searched as an empty one.
int match_with_regexps(const global_regexp_t* list, int count, const char* text, const char* pattern,
                       int case_sensitive);

// A filter made once for many texts, as a log check's pass over its lines: match_with_regexps
// with the pattern looked up in the thread's cache (or its rules found) once, and each text
// given with its length.
// It borrows list and pattern, which must outlive it; one thread at a time may use it.
struct regexp_filter_t {
    const global_regexp_t* list = nullptr;
    int count = 0;
    const char* pattern = nullptr;
    int case_sensitive = 0;
    bool passes_all = false;              // a null or empty pattern
    regex_held_t* held = nullptr;         // a regular expression; null when it does not compile
    std::vector<int> rules;               // "@name": the indices of the rules of that name
};
void regexp_filter_init(regexp_filter_t* filter, const global_regexp_t* list, int count, const char* pattern,
                        int case_sensitive);
// match_with_regexps(list, count, text, pattern, case_sensitive) for text[0, length), where
// text[length] is the terminating NUL.
int regexp_filter_passes(regexp_filter_t* filter, const char* text, size_t length);
void regexp_filter_free(regexp_filter_t* filter);
