#include "vlkcommon/regex.h"

#include <regex.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "vlkcommon/literal_search.h"
#include "vlkcommon/regex_dfa.h"
#include "vlkcommon/report.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/thread_slot.h"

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
    vlk_dfa_t* dfa = nullptr; // null when the DFA cannot take the pattern: the engine alone
    size_t cost = 0; // estimated compiled size
    size_t held = 0; // what this entry counts against the process-wide cache budget
    std::vector<std::string> literals; // lower-cased when the search ignores case; longest first
    bool literal_only = false;         // the pattern is its one literal: finding it is the answer
    std::vector<std::string> alternatives; // one of them is in every match (same case as literals)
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
        vlk_dfa_free(dfa);
        release_held(held);
    }

    static void release_held(size_t bytes);
};

// Estimated bytes all threads' caches hold together.
std::atomic<size_t> cache_held{0};

void cached_pattern_t::release_held(size_t bytes)
{
    if (bytes != 0)
        cache_held.fetch_sub(bytes);
}

// The patterns of one thread, most recently used first: nothing is shared, so no lock.
// refused_logged remembers the patterns refused for their size that were already logged (by
// hash, the most recent REGEX_REFUSED_REMEMBERED), so a filter is logged once, not per line.
// The text the DFA runs on, with room for the line ends it keeps before and after it.
struct dfa_text_t {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};

struct regex_thread_state_t {
    // Shared: a filter may hold one for many lines (regex_hold), past its drop from the cache.
    std::vector<std::shared_ptr<cached_pattern_t>> cache;
    std::vector<size_t> refused_logged;
    size_t refused_next = 0;
    dfa_text_t dfa_text;
};

// A text buffer above this size is freed after the search, not kept for the next one.
constexpr size_t DFA_TEXT_KEPT = size_t{1} << 20;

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

bool is_lower(char c)
{
    return c >= 'a' && c <= 'z';
}

bool is_upper(char c)
{
    return c >= 'A' && c <= 'Z';
}

// Whether a range of a bracket expression means the same to the DFA and to the engine when
// case is ignored: the engine folds the pattern's and the text's letters to upper case, so a
// range from a non-letter to a letter, or from one case to the other, covers other bytes in
// the two.
bool range_folds_alike(char low, char high)
{
    if (is_lower(low) && is_lower(high))
        return true;
    if (is_upper(low) && is_upper(high))
        return true;
    const auto lo = static_cast<unsigned char>(low);
    const auto hi = static_cast<unsigned char>(high);
    // No letter inside or at the ends.
    return hi < 'A' || lo > 'z' || (lo > 'Z' && hi < 'a');
}

// Whether every range of the bracket expression pattern[at, end) folds alike.
bool bracket_folds_alike(std::string_view pattern, size_t at, size_t end)
{
    size_t j = at + 1;
    if (j < end && pattern[j] == '^')
        j++;
    const size_t last = end - 1; // the closing ']'
    while (j < last) {
        if (pattern[j] == '[' && j + 1 < last &&
            (pattern[j + 1] == ':' || pattern[j + 1] == '=' || pattern[j + 1] == '.')) {
            if (pattern[j + 1] == '.')
                return false; // a collating element may start a range
            const char closing[] = {pattern[j + 1], ']', '\0'};
            j = pattern.find(closing, j + 2) + 2;
            continue;
        }
        const char low = pattern[j];
        if (j + 2 < last && pattern[j + 1] == '-') {
            if (pattern[j + 2] == '[' || !range_folds_alike(low, pattern[j + 2]))
                return false;
            j += 3;
        } else {
            j++;
        }
    }
    return true;
}

// Whether the DFA gives the engine's answers for pattern. They part in three places:
// - \` and \' are the text's ends to the engine and line ends to the DFA;
// - without REG_NEWLINE the engine lets an anchor inside the pattern hold next to a line feed
//   the pattern matches (a\n^b matches "a\nb"), so only a leading ^ and a trailing $ are taken;
// - ignoring case, the engine keeps an escaped letter's case while it folds the text to upper
//   case (so \d matches nothing), and folds the ends of a range before it builds it.
bool dfa_agrees_with_engine(std::string_view pattern, int flags)
{
    const bool newline = (flags & REGEX_FLAG_NEWLINE) != 0;
    const bool icase = (flags & REGEX_FLAG_ICASE) != 0;
    for (size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '[') {
            const size_t end = bracket_end(pattern, i);
            if (end == std::string_view::npos || (icase && !bracket_folds_alike(pattern, i, end)))
                return false;
            i = end;
        } else if (c == '\\') {
            const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
            if (next == '`' || next == '\'')
                return false;
            if (icase && is_lower(next) && std::strchr("bws", next) == nullptr)
                return false;
            i += 2;
        } else {
            if (!newline && ((c == '^' && i != 0) || (c == '$' && i + 1 != pattern.size())))
                return false;
            i++;
        }
    }
    return true;
}

// Logs a pattern refused for its size, once per thread while it is remembered.
void log_refused(regex_thread_state_t* state, const cached_pattern_t& entry)
{
    const size_t hash = std::hash<std::string>{}(entry.pattern) ^ static_cast<size_t>(entry.flags);
    if (state != nullptr) {
        auto& seen = state->refused_logged;
        if (std::find(seen.begin(), seen.end(), hash) != seen.end())
            return;
        if (seen.size() < REGEX_REFUSED_REMEMBERED) {
            seen.push_back(hash);
        } else {
            seen[state->refused_next] = hash;
            state->refused_next = (state->refused_next + 1) % REGEX_REFUSED_REMEMBERED;
        }
    }
    constexpr int SHOWN = 128;
    const double mib = 1024.0 * 1024.0;
    common_report(LOGLVL_WARNING,
                  "regular expression '%.*s%s' is refused: compiled and searched it would take about %.1f MiB, more"
                  " than the limit of %.0f MiB; it counts as a pattern that does not compile",
                  SHOWN, entry.pattern.c_str(), entry.pattern.size() > SHOWN ? "..." : "",
                  static_cast<double>(entry.cost) / mib, static_cast<double>(REGEX_COMPILE_LIMIT) / mib);
}

// Compiles into entry; false when the pattern does not compile or is refused.
bool compile_pattern(regex_thread_state_t* state, cached_pattern_t& entry)
{
    if (regex_has_backreference(entry.pattern))
        return false;
    entry.cost = regex_compile_estimate(entry.pattern, entry.flags);
    if (entry.cost > REGEX_COMPILE_LIMIT) {
        log_refused(state, entry);
        return false;
    }
    int cflags = 0;
    if ((entry.flags & REGEX_FLAG_EXTENDED) != 0)
        cflags |= REG_EXTENDED;
    if ((entry.flags & REGEX_FLAG_NEWLINE) != 0)
        cflags |= REG_NEWLINE;
    if ((entry.flags & REGEX_FLAG_ICASE) != 0)
        cflags |= REG_ICASE;
    if (regcomp(&entry.re, entry.pattern.c_str(), cflags) != 0)
        return false;
    if (dfa_agrees_with_engine(entry.pattern, entry.flags))
        entry.dfa = vlk_dfa_compile(entry.pattern.data(), entry.pattern.size(), (entry.flags & REGEX_FLAG_EXTENDED) != 0,
                                    (entry.flags & REGEX_FLAG_NEWLINE) != 0, (entry.flags & REGEX_FLAG_ICASE) != 0);
    entry.literals = regex_required_literals(entry.pattern, entry.flags);
    entry.alternatives = regex_required_alternatives(entry.pattern, entry.flags);
    if ((entry.flags & REGEX_FLAG_ICASE) != 0) {
        for (auto& literal : entry.literals)
            std::transform(literal.begin(), literal.end(), literal.begin(), ascii_lower);
        for (auto& literal : entry.alternatives)
            std::transform(literal.begin(), literal.end(), literal.begin(), ascii_lower);
    }
    // The longest literal is the likeliest to be missing from a line that does not match.
    std::stable_sort(entry.literals.begin(), entry.literals.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    entry.literal_only = (entry.flags & REGEX_FLAG_EXTENDED) != 0 && entry.literals.size() == 1 &&
                         entry.literals[0].size() == entry.pattern.size() &&
                         entry.pattern.find_first_of("\\^.[]$()|*+?{}\n") == std::string::npos;
    return true;
}

// Counts entry against the process-wide budget, dropping this thread's least recently used
// patterns to make room; false when it does not fit even so.
bool take_budget(regex_thread_state_t& state, cached_pattern_t& entry)
{
    const size_t wanted = entry.compiled ? entry.cost : 0;
    for (;;) {
        size_t held = cache_held.load();
        if (held + wanted <= REGEX_CACHE_LIMIT) {
            if (cache_held.compare_exchange_weak(held, held + wanted)) {
                entry.held = wanted;
                return true;
            }
            continue;
        }
        if (state.cache.empty())
            return false;
        state.cache.pop_back();
    }
}

// The compiled form of pattern, or null when it does not compile. A pattern the caches have
// no room for is given outside them, for the searches of its holder.
std::shared_ptr<cached_pattern_t> get_compiled(regex_thread_state_t& state, const char* pattern, int flags)
{
    const std::string_view wanted(pattern);
    auto hit = std::find_if(state.cache.begin(), state.cache.end(), [&](const auto& entry) {
        return entry->flags == flags && std::strcmp(entry->pattern.c_str(), pattern) == 0;
    });
    if (hit != state.cache.end()) {
        std::rotate(state.cache.begin(), hit, hit + 1);
    } else {
        auto entry = std::make_shared<cached_pattern_t>();
        entry->pattern.assign(wanted);
        entry->flags = flags;
        entry->compiled = compile_pattern(&state, *entry);
        if (state.cache.size() == REGEX_CACHE_SIZE)
            state.cache.pop_back();
        if (!take_budget(state, *entry))
            return entry->compiled ? entry : nullptr;
        state.cache.insert(state.cache.begin(), std::move(entry));
    }
    const std::shared_ptr<cached_pattern_t>& entry = state.cache.front();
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
    common_report(LOGLVL_WARNING,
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

namespace {

// Whether part is a plain literal text: no operator, no escape.
bool is_plain_text(std::string_view part)
{
    return !part.empty() && part.find_first_of("\\^.[]$()|*+?{}") == std::string_view::npos;
}

// Reads the atom at pattern[*at] as regex_required_literals does: true with *value when it is
// one literal byte (plain, or an escaped operator), false for anything else; *at moves past
// it. npos in *at when the pattern ends inside it.
bool read_literal_atom(std::string_view pattern, size_t* at, char* value)
{
    const char c = pattern[*at];
    if (c == '(') {
        *at = group_end(pattern, *at);
        return false;
    }
    if (c == '[') {
        *at = bracket_end(pattern, *at);
        return false;
    }
    if (c == '\\') {
        if (*at + 1 >= pattern.size()) {
            *at = std::string_view::npos;
            return false;
        }
        *value = pattern[*at + 1];
        *at += 2;
        return std::strchr("^.[]$()|*+?{}\\", *value) != nullptr;
    }
    *value = c;
    (*at)++;
    return std::strchr(".^$)|*+?{", c) == nullptr;
}

} // namespace

std::vector<std::string> regex_required_alternatives(std::string_view pattern, int flags)
{
    if ((flags & REGEX_FLAG_EXTENDED) == 0)
        return {};
    // A top-level alternation: only one of the branches needs to match.
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '|')
            return {};
        if (pattern[i] == '\\') {
            i += 2;
        } else if (pattern[i] == '[' || pattern[i] == '(') {
            i = pattern[i] == '[' ? bracket_end(pattern, i) : group_end(pattern, i);
            if (i == std::string_view::npos)
                return {};
        } else {
            i++;
        }
    }
    std::string run; // the literal bytes right before pattern[i]
    for (size_t i = 0; i < pattern.size();) {
        if (std::strchr("*+?{", pattern[i]) != nullptr)
            return {}; // an operator without an atom: leave it to the engine
        const size_t start = i;
        char value = 0;
        const bool literal = read_literal_atom(pattern, &i, &value);
        if (i == std::string_view::npos)
            return {};
        int least = 1;
        bool repeats = false;
        if (!read_repetition(pattern, &i, &least, &repeats))
            return {};
        if (literal && least > 0) {
            run.push_back(value);
            if (repeats)
                run.clear();
            continue;
        }
        // A group of plain branches that must occur: one of them, with the literal bytes that
        // stand right before and (when it occurs once) right after it.
        std::vector<std::string> branches;
        if (pattern[start] == '(' && least > 0) {
            const std::string_view inside = pattern.substr(start + 1, group_end(pattern, start) - start - 2);
            for (size_t from = 0;;) {
                const size_t bar = inside.find('|', from);
                const std::string_view branch =
                    inside.substr(from, bar == std::string_view::npos ? bar : bar - from);
                if (!is_plain_text(branch)) {
                    branches.clear();
                    break;
                }
                branches.emplace_back(branch);
                if (bar == std::string_view::npos)
                    break;
                from = bar + 1;
            }
        }
        if (branches.empty()) {
            run.clear();
            continue;
        }
        if (repeats)
            run.clear(); // (a|b)+ : only the first occurrence follows the run, only the last precedes what follows
        std::string after;
        for (size_t j = i; !repeats && j < pattern.size();) {
            if (std::strchr("*+?{", pattern[j]) != nullptr)
                break;
            char next = 0;
            const bool next_literal = read_literal_atom(pattern, &j, &next);
            if (j == std::string_view::npos)
                break;
            int next_least = 1;
            bool next_repeats = false;
            if (!read_repetition(pattern, &j, &next_least, &next_repeats) || !next_literal || next_least == 0)
                break;
            after.push_back(next);
            if (next_repeats)
                break;
        }
        for (auto& branch : branches)
            branch = run + branch + after;
        return branches;
    }
    return {};
}

namespace {

// Whether text holds every literal a match of entry's pattern must contain.
// Looks for the literals from index `from` up to (not including) `to`.
bool has_literals(const cached_pattern_t& entry, std::string_view text, size_t from, size_t to)
{
    to = std::min(to, entry.literals.size());
    for (size_t i = from; i < to; i++) {
        const std::string& literal = entry.literals[i];
        if ((entry.flags & REGEX_FLAG_ICASE) == 0
                ? literal_find(text.data(), text.size(), literal.data(), literal.size()) == nullptr
                : !contains_literal(text, literal, true))
            return false;
    }
    return true;
}

// Whether text holds one of the alternatives (true when there are none).
bool has_an_alternative(const cached_pattern_t& entry, std::string_view text)
{
    if (entry.alternatives.empty())
        return true;
    for (const auto& literal : entry.alternatives) {
        if ((entry.flags & REGEX_FLAG_ICASE) == 0
                ? literal_find(text.data(), text.size(), literal.data(), literal.size()) != nullptr
                : contains_literal(text, literal, true))
            return true;
    }
    return false;
}

bool has_literals(const cached_pattern_t& entry, std::string_view text)
{
    return has_literals(entry, text, 0, entry.literals.size()) && has_an_alternative(entry, text);
}

// The literals looked for before the DFA runs: the longest, the likeliest to be missing; the
// DFA reads the line anyway, and the others would mostly be found in lines it reads. Without
// a DFA, all of them, as each can spare the engine's search.
size_t literals_before_dfa(const cached_pattern_t& entry)
{
    return entry.dfa != nullptr ? std::min<size_t>(1, entry.literals.size()) : entry.literals.size();
}

// The DFA's answer for text: 1 when it matches, 0 when it does not, -1 when the DFA cannot
// tell and the engine must. It runs on a copy in buffer, with a line end before and after the
// text.
int dfa_answer(dfa_text_t* buffer, cached_pattern_t& entry, std::string_view text)
{
    if (entry.dfa == nullptr)
        return -1;
    dfa_text_t own_buffer;
    if (buffer == nullptr)
        buffer = &own_buffer;
    const size_t wanted = text.size() + 2;
    if (buffer->size < wanted) {
        buffer->data.reset(new (std::nothrow) char[wanted]);
        buffer->size = buffer->data ? wanted : 0;
        if (!buffer->data)
            return -1;
    }
    char* copy = buffer->data.get() + 1;
    literal_copy(copy, text.data(), text.size());
    const int answer = vlk_dfa_match(entry.dfa, copy, text.size(), REGEX_LINE_LIMIT_MS);
    if (buffer->size > DFA_TEXT_KEPT) {
        buffer->data.reset();
        buffer->size = 0;
    }
    return answer;
}

// The first match of entry's pattern in text[0, text_length), found by the engine.
const char* engine_search(cached_pattern_t& entry, const char* text, size_t text_length, size_t* len)
{
    const auto length = static_cast<regoff_t>(text_length);
    regmatch_t match[1] = {};
    if (text_length * text_length <= REGEX_SLICE_WORK) {
        // Short enough for one search whatever the pattern.
        if (regexec(&entry.re, text, 1, match, 0) != 0)
            return nullptr;
    } else {
        const regoff_t start = search_in_slices(entry, text, length);
        if (start < 0)
            return nullptr;
        // The longest match at that start, as the whole search would have given it.
        match[0].rm_so = start;
        match[0].rm_eo = length;
        if (regexec(&entry.re, text, 1, match, REG_STARTEND) != 0 || match[0].rm_so != start)
            return nullptr;
    }
    if (len != nullptr)
        *len = static_cast<size_t>(match[0].rm_eo - match[0].rm_so);
    return text + match[0].rm_so;
}

// The first match of entry's pattern in text: the engine searches only a text the DFA
// accepts or cannot judge.
const char* search_compiled(dfa_text_t* buffer, cached_pattern_t& entry, const char* text, size_t* len)
{
    const size_t text_length = std::strlen(text);
    if (text_length > static_cast<size_t>(INT_MAX) / 2)
        return nullptr;
    const std::string_view whole(text, text_length);
    if (!has_literals(entry, whole) || dfa_answer(buffer, entry, whole) == 0)
        return nullptr;
    return engine_search(entry, text, text_length, len);
}

// Whether entry's pattern matches text[0, text_length) (text[text_length] is its NUL): the
// DFA's answer, or the engine's where the DFA cannot tell.
bool matches_compiled(dfa_text_t* buffer, cached_pattern_t& entry, const char* text, size_t text_length)
{
    if (text_length > static_cast<size_t>(INT_MAX) / 2)
        return false;
    const std::string_view whole(text, text_length);
    const size_t first_literals = literals_before_dfa(entry);
    if (!has_literals(entry, whole, 0, first_literals))
        return false;
    if (entry.literal_only)
        return true;
    if (!has_an_alternative(entry, whole))
        return false;
    const int answer = dfa_answer(buffer, entry, whole);
    if (answer >= 0)
        return answer == 1;
    if (!has_literals(entry, whole, first_literals, entry.literals.size()))
        return false;
    return engine_search(entry, text, text_length, nullptr) != nullptr;
}

} // namespace

size_t regex_cache_held()
{
    return cache_held.load();
}

// One thread at a time searches it, so its DFA text needs no thread's state.
struct regex_compiled_t {
    cached_pattern_t entry;
    dfa_text_t dfa_text;
};

regex_compiled_t* regex_compile(const char* pattern, int flags)
{
    if (pattern == nullptr)
        return nullptr;
    auto* compiled = new (std::nothrow) regex_compiled_t;
    if (compiled == nullptr)
        return nullptr;
    compiled->entry.pattern.assign(pattern);
    compiled->entry.flags = flags;
    compiled->entry.compiled = compile_pattern(thread_state(), compiled->entry);
    if (!compiled->entry.compiled) {
        delete compiled;
        return nullptr;
    }
    return compiled;
}

const char* regex_search(regex_compiled_t* compiled, const char* text, size_t* len)
{
    if (len != nullptr)
        *len = 0;
    if (compiled == nullptr || text == nullptr)
        return nullptr;
    return search_compiled(&compiled->dfa_text, compiled->entry, text, len);
}

bool regex_matches(regex_compiled_t* compiled, const char* text)
{
    if (compiled == nullptr || text == nullptr)
        return false;
    return matches_compiled(&compiled->dfa_text, compiled->entry, text, std::strlen(text));
}

bool regex_matches(regex_compiled_t* compiled, const char* text, size_t length)
{
    if (compiled == nullptr || text == nullptr)
        return false;
    return matches_compiled(&compiled->dfa_text, compiled->entry, text, length);
}

void regex_free(regex_compiled_t* compiled)
{
    delete compiled;
}

namespace {

// Runs search on the compiled form of pattern from the calling thread's cache; `none` when
// the pattern does not compile.
template <typename Result, typename Search>
Result with_cached(const char* pattern, int flags, Result none, Search search)
{
    // Without a per-thread state the search still runs, on a state of its own.
    std::unique_ptr<regex_thread_state_t> own_state;
    regex_thread_state_t* state = thread_state();
    if (state == nullptr) {
        own_state.reset(new (std::nothrow) regex_thread_state_t);
        state = own_state.get();
    }
    if (state == nullptr)
        return none;
    const std::shared_ptr<cached_pattern_t> entry = get_compiled(*state, pattern, flags);
    if (entry == nullptr)
        return none;
    return search(state, *entry);
}

} // namespace

// A pattern of the calling thread's cache held by one caller; the DFA's text is its own.
struct regex_held_t {
    std::shared_ptr<cached_pattern_t> entry;
    dfa_text_t dfa_text;
};

regex_held_t* regex_hold(const char* pattern, int flags)
{
    if (pattern == nullptr)
        return nullptr;
    regex_thread_state_t* state = thread_state();
    std::shared_ptr<cached_pattern_t> entry;
    if (state != nullptr) {
        entry = get_compiled(*state, pattern, flags);
    } else {
        // Without a per-thread state, a pattern of its own.
        entry = std::make_shared<cached_pattern_t>();
        entry->pattern.assign(pattern);
        entry->flags = flags;
        entry->compiled = compile_pattern(nullptr, *entry);
        if (!entry->compiled)
            entry.reset();
    }
    if (entry == nullptr)
        return nullptr;
    auto* held = new (std::nothrow) regex_held_t;
    if (held != nullptr)
        held->entry = std::move(entry);
    return held;
}

bool regex_held_matches(regex_held_t* held, const char* text, size_t length)
{
    if (held == nullptr || text == nullptr)
        return false;
    return matches_compiled(&held->dfa_text, *held->entry, text, length);
}

void regex_release(regex_held_t* held)
{
    delete held;
}

const char* regex_find(const char* text, const char* pattern, int flags, size_t* len)
{
    if (len != nullptr)
        *len = 0;
    if (text == nullptr || pattern == nullptr)
        return nullptr;
    return with_cached<const char*>(pattern, flags, nullptr,
                                    [&](regex_thread_state_t* state, cached_pattern_t& entry) {
                                        return search_compiled(&state->dfa_text, entry, text, len);
                                    });
}

bool regex_matches(const char* text, const char* pattern, int flags)
{
    if (text == nullptr || pattern == nullptr)
        return false;
    return with_cached<bool>(pattern, flags, false,
                             [&](regex_thread_state_t* state, cached_pattern_t& entry) {
                                 return matches_compiled(&state->dfa_text, entry, text, std::strlen(text));
                             });
}

bool regex_matches_case(const char* text, const char* pattern)
{
    return regex_matches(text, pattern, REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE);
}

bool regex_matches_nocase(const char* text, const char* pattern)
{
    return regex_matches(text, pattern, REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE | REGEX_FLAG_ICASE);
}

const char* regex_find_case(const char* text, const char* pattern, size_t* len)
{
    return regex_find(text, pattern, REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE, len);
}

const char* regex_find_nocase(const char* text, const char* pattern, size_t* len)
{
    return regex_find(text, pattern, REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE | REGEX_FLAG_ICASE, len);
}
