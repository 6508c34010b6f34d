/*
 * Keeps a growable array of named text rules and decides whether a text passes a pattern, which is
 * either a regular expression or "@name" standing for the rules of that name. Adding a rule copies
 * its strings and compiles its regular expression at once, so a later match only runs it. A text
 * can be tested directly against the list, or through a filter that resolves the pattern once and
 * is then asked about many texts. Both ways judge a rule through the same helper, so they agree on
 * refused rules and unknown kinds. A filter keeps a pointer to the array and indices into it, so
 * the list must not grow or be cleared while the filter is in use.
 */
#include "vlkcommon/global_regexp.h"

#include <cstring>
#include <string>

#include "vlkcommon/alloc.h"
#include "vlkcommon/regex.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/str_util.h"

namespace {

bool contains(const char* text, const char* part, int case_sensitive)
{
    return (case_sensitive == 1 ? std::strstr(text, part) : case_find(text, part)) != nullptr;
}

// Walks the list in place: each part is copied out, so the rule's expression stays as it is.
bool contains_any_of(const char* text, const char* expression, char delimiter, int case_sensitive)
{
    // An empty expression holds no parts and so fails here; searching for it as an empty string
    // would succeed in every text.
    if (*expression == '\0')
        return false;
    const char* start = expression;
    for (;;) {
        // A '\0' delimiter would be found at the terminator: the whole rest is then one part.
        const char* end = delimiter == '\0' ? nullptr : std::strchr(start, delimiter);
        // With ',' the expression "a,b," gives the parts "a" and "b", and the first one found ends
        // the walk.
        const std::string part = end == nullptr ? std::string(start) : std::string(start, end);
        if (contains(text, part.c_str(), case_sensitive))
            return true;
        if (end == nullptr)
            return false;
        start = end + 1;
        if (*start == '\0') // a trailing delimiter adds no empty part
            return false;
    }
}

bool is_regular_expression(int expression_type)
{
    return expression_type == REGEXP_KIND_MATCHES || expression_type == REGEXP_KIND_NOT_MATCHES;
}

// Cost estimate, compilation and filter all take their flags from here, so the size estimated is
// that of the expression later compiled.
int search_flags(int case_sensitive)
{
    return REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE | (case_sensitive == 1 ? 0 : REGEX_FLAG_ICASE);
}

// Starting from 0 and 0, the first call makes room for 16 entries and the seventeenth for 32. The
// entry returned is not initialised, and the reference holds only until the next append, which may
// move the array.
global_regexp_t& append(global_regexp_t** list, int* capacity, int* count)
{
    if (*count == *capacity) {
        *capacity += GLOBAL_REGEXP_GROWTH;
        *list = static_cast<global_regexp_t*>(vlk_realloc(*list, sizeof(global_regexp_t) * *capacity));
    }
    return (*list)[(*count)++];
}

bool rule_passes(const global_regexp_t& rule, const char* text, size_t length)
{
    // This has to precede the switch: a refused REGEXP_KIND_NOT_MATCHES rule has nothing compiled,
    // and negating its missing match would pass every text.
    if (rule.refused != nullptr)
        return false;
    if (rule.case_sensitive != 0 && rule.case_sensitive != 1)
        return false;
    switch (rule.expression_type) {
    case REGEXP_KIND_SUBSTRING:
        return contains(text, rule.expression, rule.case_sensitive);
    case REGEXP_KIND_ANY_OF:
        return contains_any_of(text, rule.expression, rule.exp_delimiter, rule.case_sensitive);
    case REGEXP_KIND_NOT_SUBSTRING:
        return !contains(text, rule.expression, rule.case_sensitive);
    case REGEXP_KIND_MATCHES:
    case REGEXP_KIND_NOT_MATCHES: {
        // Compiled when added; one that did not compile matches nothing.
        const bool found = regex_matches(rule.compiled, text, length);
        return rule.expression_type == REGEXP_KIND_MATCHES ? found : !found;
    }
    default:
        return false;
    }
}

} // namespace

// The expression must not be null here, whereas adding a rule turns a null one into an empty
// string.
size_t global_regexp_cost(const char* expression, int expression_type, int case_sensitive)
{
    if (is_regular_expression(expression_type) && (case_sensitive == 0 || case_sensitive == 1))
        return regex_compile_estimate(expression, search_flags(case_sensitive));
    return std::strlen(expression);
}

namespace {

// Sets every field of the fresh entry, leaving compiled and refused null for the caller to fill
// in.
global_regexp_t& add_copy(global_regexp_t** list, int* capacity, int* count, const char* name, const char* expression,
                          int expression_type, char exp_delimiter, int case_sensitive)
{
    global_regexp_t& entry = append(list, capacity, count);
    entry.name = vlk_strdup(nullptr, name != nullptr ? name : "");
    entry.expression = vlk_strdup(nullptr, expression != nullptr ? expression : "");
    entry.expression_type = expression_type;
    entry.exp_delimiter = exp_delimiter;
    entry.case_sensitive = case_sensitive;
    entry.compiled = nullptr;
    entry.refused = nullptr;
    return entry;
}

} // namespace

void global_regexp_add(global_regexp_t** list, int* capacity, int* count, const char* name, const char* expression,
                       int expression_type, char exp_delimiter, int case_sensitive)
{
    global_regexp_t& entry =
        add_copy(list, capacity, count, name, expression, expression_type, exp_delimiter, case_sensitive);
    if (is_regular_expression(expression_type) && (case_sensitive == 0 || case_sensitive == 1))
        entry.compiled = regex_compile(entry.expression, search_flags(case_sensitive));
}

void global_regexp_add_refused(global_regexp_t** list, int* capacity, int* count, const char* name,
                               const char* expression, int expression_type, char exp_delimiter, int case_sensitive,
                               const char* reason)
{
    // The reason is stored as a pointer, not copied, and clearing the list does not free it.
    add_copy(list, capacity, count, name, expression, expression_type, exp_delimiter, case_sensitive).refused =
        reason;
}

const char* global_regexp_refusal(const global_regexp_t* list, int count, const char* pattern)
{
    if (pattern == nullptr || *pattern != '@')
        return nullptr;
    for (int i = 0; i < count; i++) {
        if (list[i].refused != nullptr && std::strcmp(list[i].name, pattern + 1) == 0)
            return list[i].refused;
    }
    return nullptr;
}

void global_regexp_clear(global_regexp_t* list, int* count)
{
    for (int i = 0; i < *count; i++) {
        vlk_free(list[i].name);
        vlk_free(list[i].expression);
        regex_free(list[i].compiled);
    }
    *count = 0;
}

void global_regexp_free(global_regexp_t** list, int* capacity, int* count)
{
    global_regexp_clear(*list, count);
    vlk_free(*list);
    *capacity = 0;
}

// Rules sharing a name are joined by "and", and the first failure ends the search. If "x" names
// both a substring rule for "error" and a not-substring rule for "debug", "@x" passes "error 5"
// but fails "debug error".
int match_with_regexps(const global_regexp_t* list, int count, const char* text, const char* pattern,
                       int case_sensitive)
{
    if (pattern == nullptr || *pattern == '\0')
        return SUCCEED;
    if (text == nullptr)
        text = "";

    if (*pattern != '@') {
        if (case_sensitive == 1)
            return regex_matches_case(text, pattern) ? SUCCEED : FAIL;
        if (case_sensitive == 0)
            return regex_matches_nocase(text, pattern) ? SUCCEED : FAIL;
        return FAIL;
    }

    const char* name = pattern + 1;
    const size_t length = std::strlen(text);
    bool found = false;
    for (int i = 0; i < count; i++) {
        if (std::strcmp(list[i].name, name) != 0)
            continue;
        if (!rule_passes(list[i], text, length))
            return FAIL;
        found = true;
    }
    // Without this flag a name that no rule has would pass, since no rule failed.
    return found ? SUCCEED : FAIL;
}

// The old held pointer is overwritten without being released, so a filter already in use must go
// through regexp_filter_free before it is set up again.
void regexp_filter_init(regexp_filter_t* filter, const global_regexp_t* list, int count, const char* pattern,
                        int case_sensitive)
{
    filter->list = list;
    filter->count = count;
    filter->pattern = pattern;
    filter->case_sensitive = case_sensitive;
    filter->passes_all = pattern == nullptr || *pattern == '\0';
    filter->held = nullptr;
    filter->rules.clear();
    if (filter->passes_all)
        return;
    if (*pattern == '@') {
        for (int i = 0; i < count; i++) {
            if (std::strcmp(list[i].name, pattern + 1) == 0)
                filter->rules.push_back(i);
        }
    } else if (case_sensitive == 0 || case_sensitive == 1) {
        filter->held = regex_hold(pattern, search_flags(case_sensitive));
    }
}

int regexp_filter_passes(regexp_filter_t* filter, const char* text, size_t length)
{
    if (filter->passes_all)
        return SUCCEED;
    if (text == nullptr) {
        text = "";
        length = 0;
    }
    // The pattern can be dereferenced here because a null one has already returned through
    // passes_all.
    if (*filter->pattern != '@')
        return regex_held_matches(filter->held, text, length) ? SUCCEED : FAIL;
    for (const int i : filter->rules) {
        if (!rule_passes(filter->list[i], text, length))
            return FAIL;
    }
    return filter->rules.empty() ? FAIL : SUCCEED;
}

void regexp_filter_free(regexp_filter_t* filter)
{
    regex_release(filter->held);
    filter->held = nullptr;
    filter->rules.clear();
}
