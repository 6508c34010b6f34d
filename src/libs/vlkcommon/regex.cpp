#include "vlkcommon/regex.h"

#include <regex.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/thread_slot.h"
#include "vlklog/log.h"

namespace {

using steady_clock_t = std::chrono::steady_clock;
using milliseconds_t = std::chrono::milliseconds;

// One compiled pattern. A pattern that did not compile is kept too (compiled false), so that a
// log filter with a typo is not recompiled for every line. Held by pointer: a regex_t stays
// where regcomp put it.
struct cached_pattern_t {
    std::string pattern;
    int flags = 0;
    bool compiled = false;
    regex_t re{};
    std::vector<std::string> literals; // lower-cased when the search ignores case
    // Search time this pattern may still spend on long lines, renewed as time passes.
    steady_clock_t::duration allowance = milliseconds_t(REGEX_PATTERN_ALLOWANCE_MS);
    steady_clock_t::time_point renewed = steady_clock_t::now();
    bool cut_off_logged = false;

    cached_pattern_t() = default;
    cached_pattern_t(const cached_pattern_t&) = delete;
    cached_pattern_t& operator=(const cached_pattern_t&) = delete;
    ~cached_pattern_t()
    {
        if (compiled)
            regfree(&re);
    }
};

// The patterns of one thread, most recently used first: nothing is shared, so no lock.
struct regex_thread_state_t {
    std::vector<std::unique_ptr<cached_pattern_t>> cache;
};

void destroy_thread_state(void* value)
{
    delete static_cast<regex_thread_state_t*>(value);
}

// The calling thread's state, made on first use and freed when the thread ends; null when
// the system gives no per-thread slot.
regex_thread_state_t* thread_state()
{
    static thread_slot_t slot;
    static const bool have_slot = thread_slot_create(&slot, destroy_thread_state) == SUCCEED;
    if (!have_slot)
        return nullptr;
    auto* state = static_cast<regex_thread_state_t*>(thread_slot_get(slot));
    if (state == nullptr) {
        state = new (std::nothrow) regex_thread_state_t;
        if (state != nullptr && thread_slot_set(slot, state) != SUCCEED) {
            delete state;
            state = nullptr;
        }
    }
    return state;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool contains_literal(std::string_view text, const std::string& literal, bool icase)
{
    if (!icase)
        return text.find(literal) != std::string_view::npos;
    return std::search(text.begin(), text.end(), literal.begin(), literal.end(),
                       [](char a, char b) { return ascii_lower(a) == b; }) != text.end();
}

// The index just past the bracket expression that opens at pattern[at], or npos when it is
// not closed. A ']' first in the list is a member, and a backslash is an ordinary member.
size_t bracket_end(std::string_view pattern, size_t at)
{
    size_t j = at + 1;
    if (j < pattern.size() && pattern[j] == '^')
        j++;
    if (j < pattern.size() && pattern[j] == ']')
        j++;
    while (j < pattern.size()) {
        const char c = pattern[j];
        if (c == ']')
            return j + 1;
        if (c == '[' && j + 1 < pattern.size() &&
            (pattern[j + 1] == ':' || pattern[j + 1] == '=' || pattern[j + 1] == '.')) {
            const char closing[] = {pattern[j + 1], ']', '\0'};
            const size_t end = pattern.find(closing, j + 2);
            if (end == std::string_view::npos)
                return std::string_view::npos;
            j = end + 2;
            continue;
        }
        j++;
    }
    return std::string_view::npos;
}

// The index just past the group that opens at pattern[at], or npos when it is not closed.
size_t group_end(std::string_view pattern, size_t at)
{
    int depth = 0;
    size_t j = at;
    while (j < pattern.size()) {
        const char c = pattern[j];
        if (c == '\\') {
            j += 2;
        } else if (c == '[') {
            j = bracket_end(pattern, j);
            if (j == std::string_view::npos)
                return j;
        } else {
            if (c == '(')
                depth++;
            else if (c == ')' && --depth == 0)
                return j + 1;
            j++;
        }
    }
    return std::string_view::npos;
}

// Reads the repetition operators after an atom from pattern[*at]: the least number of times
// the atom must occur (0, or 1 for "one or more"), whether it may repeat, and false when an
// interval is not one this reader knows.
bool read_repetition(std::string_view pattern, size_t* at, int* least, bool* repeats)
{
    *least = 1;
    *repeats = false;
    while (*at < pattern.size()) {
        const char c = pattern[*at];
        if (c == '*' || c == '?') {
            *least = 0;
            *repeats = true;
            (*at)++;
        } else if (c == '+') {
            *repeats = true;
            (*at)++;
        } else if (c == '{') {
            size_t j = *at + 1;
            size_t digits = 0;
            bool zero = true;
            while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') {
                zero = zero && pattern[j] == '0';
                j++;
                digits++;
            }
            if (j < pattern.size() && pattern[j] == ',') {
                j++;
                while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9')
                    j++;
            }
            if (j >= pattern.size() || pattern[j] != '}' || j == *at + 1)
                return false;
            if (digits == 0 || zero)
                *least = 0;
            *repeats = true;
            *at = j + 1;
        } else {
            break;
        }
    }
    return true;
}

// Compiles into entry; false when the pattern does not compile or is refused.
bool compile_pattern(cached_pattern_t& entry)
{
    if (regex_has_backreference(entry.pattern))
        return false;
    int cflags = 0;
    if ((entry.flags & REGEX_FLAG_EXTENDED) != 0)
        cflags |= REG_EXTENDED;
    if ((entry.flags & REGEX_FLAG_NEWLINE) != 0)
        cflags |= REG_NEWLINE;
    if ((entry.flags & REGEX_FLAG_ICASE) != 0)
        cflags |= REG_ICASE;
    if (regcomp(&entry.re, entry.pattern.c_str(), cflags) != 0)
        return false;
    entry.literals = regex_required_literals(entry.pattern, entry.flags);
    if ((entry.flags & REGEX_FLAG_ICASE) != 0) {
        for (auto& literal : entry.literals)
            std::transform(literal.begin(), literal.end(), literal.begin(), ascii_lower);
    }
    return true;
}

// The compiled form of pattern, or null when it does not compile.
cached_pattern_t* get_compiled(regex_thread_state_t& state, const char* pattern, int flags)
{
    const std::string_view wanted(pattern);
    auto hit = std::find_if(state.cache.begin(), state.cache.end(),
                            [&](const auto& entry) { return entry->flags == flags && entry->pattern == wanted; });
    if (hit != state.cache.end()) {
        std::rotate(state.cache.begin(), hit, hit + 1);
    } else {
        auto entry = std::make_unique<cached_pattern_t>();
        entry->pattern.assign(wanted);
        entry->flags = flags;
        entry->compiled = compile_pattern(*entry);
        if (state.cache.size() == REGEX_CACHE_SIZE)
            state.cache.pop_back();
        state.cache.insert(state.cache.begin(), std::move(entry));
    }
    cached_pattern_t* entry = state.cache.front().get();
    return entry->compiled ? entry : nullptr;
}

void renew_allowance(cached_pattern_t& entry, steady_clock_t::time_point now)
{
    const auto full = std::chrono::duration_cast<steady_clock_t::duration>(milliseconds_t(REGEX_PATTERN_ALLOWANCE_MS));
    // Renewed at the full allowance per second that passed.
    entry.allowance = std::min(full, entry.allowance + (now - entry.renewed) * REGEX_PATTERN_ALLOWANCE_MS / 1000);
    entry.renewed = now;
}

void log_cut_off(cached_pattern_t& entry, regoff_t length)
{
    if (entry.cut_off_logged)
        return;
    entry.cut_off_logged = true;
    vlk_log(LOGLVL_WARNING,
            "regular expression '%s' took too long on a line of %ld bytes and counts as not matching;"
            " this is not logged again for it",
            entry.pattern.c_str(), static_cast<long>(length));
}

// The first match in text[0, length): its start, or -1. Start positions are tried in slices,
// so that a pattern whose search is quadratic in the length is stopped between two slices.
regoff_t search_in_slices(cached_pattern_t& entry, const char* text, regoff_t length)
{
    const regoff_t slice = static_cast<regoff_t>(
        std::max<size_t>(1, REGEX_SLICE_WORK / std::max<size_t>(1, static_cast<size_t>(length))));
    const auto started = steady_clock_t::now();
    renew_allowance(entry, started);
    const auto deadline = started + std::min(entry.allowance, std::chrono::duration_cast<steady_clock_t::duration>(
                                                                  milliseconds_t(REGEX_LINE_LIMIT_MS)));
    regoff_t found = -1;
    for (regoff_t start = 0; start <= length;) {
        const regoff_t range = std::min(slice - 1, length - start);
        found = re_search(&entry.re, text, length, start, range, nullptr);
        if (found != -1)
            break;
        start += range + 1;
        if (start <= length && steady_clock_t::now() >= deadline) {
            log_cut_off(entry, length);
            found = -1;
            break;
        }
    }
    const auto now = steady_clock_t::now();
    entry.allowance = std::max(steady_clock_t::duration::zero(), entry.allowance - (now - started));
    return found < 0 ? -1 : found;
}

} // namespace

bool regex_has_backreference(std::string_view pattern)
{
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '[') {
            i = bracket_end(pattern, i);
            if (i == std::string_view::npos)
                return false;
        } else if (pattern[i] == '\\') {
            if (i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9')
                return true;
            i += 2;
        } else {
            i++;
        }
    }
    return false;
}

std::vector<std::string> regex_required_literals(std::string_view pattern, int flags)
{
    std::vector<std::string> literals;
    if ((flags & REGEX_FLAG_EXTENDED) == 0)
        return literals;
    std::string run;
    auto end_run = [&] {
        if (!run.empty())
            literals.push_back(run);
        run.clear();
    };
    for (size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        bool literal = false;
        char value = c;
        if (c == '|') {
            return {}; // only one of the branches needs to match
        } else if (c == '(') {
            i = group_end(pattern, i);
        } else if (c == '[') {
            i = bracket_end(pattern, i);
        } else if (c == '\\') {
            if (i + 1 >= pattern.size())
                return {};
            value = pattern[i + 1];
            // Escaped operators stand for themselves; other escapes are operators (\< \w ...).
            literal = std::strchr("^.[]$()|*+?{}\\", value) != nullptr;
            i += 2;
        } else if (std::strchr("*+?{", c) != nullptr) {
            return {}; // an operator without an atom: leave it to the engine
        } else {
            literal = std::strchr(".^$)", c) == nullptr;
            i++;
        }
        if (i == std::string_view::npos)
            return {};
        int least = 1;
        bool repeats = false;
        if (!read_repetition(pattern, &i, &least, &repeats))
            return {};
        if (literal && least > 0) {
            run.push_back(value);
            if (repeats)
                end_run();
        } else {
            end_run();
        }
    }
    end_run();
    return literals;
}

const char* regex_find(const char* text, const char* pattern, int flags, size_t* len)
{
    if (len != nullptr)
        *len = 0;
    if (text == nullptr || pattern == nullptr)
        return nullptr;

    // Without a per-thread state the search still runs, on a state of its own.
    std::unique_ptr<regex_thread_state_t> own_state;
    regex_thread_state_t* state = thread_state();
    if (state == nullptr) {
        own_state.reset(new (std::nothrow) regex_thread_state_t);
        state = own_state.get();
    }
    if (state == nullptr)
        return nullptr;
    cached_pattern_t* entry = get_compiled(*state, pattern, flags);
    if (entry == nullptr)
        return nullptr;

    const size_t text_length = std::strlen(text);
    if (text_length > static_cast<size_t>(INT_MAX) / 2)
        return nullptr;
    const bool icase = (flags & REGEX_FLAG_ICASE) != 0;
    for (const auto& literal : entry->literals) {
        if (!contains_literal(std::string_view(text, text_length), literal, icase))
            return nullptr;
    }

    const auto length = static_cast<regoff_t>(text_length);
    regmatch_t match[1] = {};
    if (text_length * text_length <= REGEX_SLICE_WORK) {
        // Short enough for one search whatever the pattern.
        if (regexec(&entry->re, text, 1, match, 0) != 0)
            return nullptr;
    } else {
        const regoff_t start = search_in_slices(*entry, text, length);
        if (start < 0)
            return nullptr;
        // The longest match at that start, as the whole search would have given it.
        match[0].rm_so = start;
        match[0].rm_eo = length;
        if (regexec(&entry->re, text, 1, match, REG_STARTEND) != 0 || match[0].rm_so != start)
            return nullptr;
    }
    if (len != nullptr)
        *len = static_cast<size_t>(match[0].rm_eo - match[0].rm_so);
    return text + match[0].rm_so;
}

const char* regex_find_case(const char* text, const char* pattern, size_t* len)
{
    return regex_find(text, pattern, REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE, len);
}

const char* regex_find_nocase(const char* text, const char* pattern, size_t* len)
{
    return regex_find(text, pattern, REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE | REGEX_FLAG_ICASE, len);
}
