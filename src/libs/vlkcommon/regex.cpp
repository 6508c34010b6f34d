#include "vlkcommon/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/thread_slot.h"

namespace {

struct code_deleter_t {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct compile_context_deleter_t {
    void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};
struct match_context_deleter_t {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct jit_stack_deleter_t {
    void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};
struct match_data_deleter_t {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

using code_ptr_t = std::unique_ptr<pcre2_code, code_deleter_t>;

// A compiled pattern; a pattern that did not compile is kept too (code null), so that a log
// filter with a typo is not recompiled for every line.
struct cached_pattern_t {
    std::string pattern;
    int flags;
    code_ptr_t code;
};

// Everything a search needs, once per thread: nothing is shared, so no lock is needed.
struct regex_thread_state_t {
    std::unique_ptr<pcre2_compile_context, compile_context_deleter_t> compile_context;
    std::unique_ptr<pcre2_match_context, match_context_deleter_t> match_context;
    std::unique_ptr<pcre2_jit_stack, jit_stack_deleter_t> jit_stack;
    std::unique_ptr<pcre2_match_data, match_data_deleter_t> match_data;
    // Most recently used first.
    std::vector<cached_pattern_t> cache;
    bool ready = false;

    regex_thread_state_t()
    {
        compile_context.reset(pcre2_compile_context_create(nullptr));
        match_context.reset(pcre2_match_context_create(nullptr));
        match_data.reset(pcre2_match_data_create(1, nullptr));
        if (!compile_context || !match_context || !match_data)
            return;
        // Texts come from Windows files and web pages as often as from Unix ones: a CR LF pair
        // ends a line like a lone LF, so '$' matches before it and '.' takes no CR.
        pcre2_set_newline(compile_context.get(), PCRE2_NEWLINE_ANYCRLF);
        pcre2_set_match_limit(match_context.get(), REGEX_MATCH_LIMIT);
        pcre2_set_depth_limit(match_context.get(), REGEX_DEPTH_LIMIT);
        pcre2_set_heap_limit(match_context.get(), REGEX_HEAP_LIMIT_KIB);
        // Without a stack of its own JIT code gets 32 KiB, too little for long lines.
        jit_stack.reset(pcre2_jit_stack_create(32 * 1024, REGEX_JIT_STACK_MAX, nullptr));
        if (jit_stack)
            pcre2_jit_stack_assign(match_context.get(), nullptr, jit_stack.get());
        cache.reserve(REGEX_CACHE_SIZE);
        ready = true;
    }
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

uint32_t compile_options(int flags)
{
    uint32_t options = 0;
    if ((flags & REGEX_FLAG_NEWLINE) != 0)
        options |= PCRE2_MULTILINE;
    else
        options |= PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY; // the text is one string, line ends and all
    if ((flags & REGEX_FLAG_ICASE) != 0)
        options |= PCRE2_CASELESS;
    return options;
}

// The compiled form of pattern, or null when it does not compile.
const pcre2_code* get_compiled(regex_thread_state_t& state, const char* pattern, int flags)
{
    const std::string_view wanted(pattern);
    auto hit = std::find_if(state.cache.begin(), state.cache.end(), [&](const cached_pattern_t& entry) {
        return entry.flags == flags && entry.pattern == wanted;
    });
    if (hit != state.cache.end()) {
        std::rotate(state.cache.begin(), hit, hit + 1);
        return state.cache.front().code.get();
    }

    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code_ptr_t code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), wanted.size(), compile_options(flags),
                                  &error_code, &error_offset, state.compile_context.get()));
    // JIT is only a speed-up: where it is missing or fails, the interpreter runs the pattern.
    if (code)
        pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);

    if (state.cache.size() == REGEX_CACHE_SIZE)
        state.cache.pop_back();
    state.cache.insert(state.cache.begin(), cached_pattern_t{std::string(wanted), flags, std::move(code)});
    return state.cache.front().code.get();
}

} // namespace

const char* regex_find(const char* text, const char* pattern, int flags, size_t* len)
{
    if (len != nullptr)
        *len = 0;
    if (text == nullptr || pattern == nullptr)
        return nullptr;

    // Without a per-thread state the search still runs, on a state of its own.
    std::unique_ptr<regex_thread_state_t> own_state;
    regex_thread_state_t* found_state = thread_state();
    if (found_state == nullptr) {
        own_state.reset(new (std::nothrow) regex_thread_state_t);
        found_state = own_state.get();
    }
    if (found_state == nullptr || !found_state->ready)
        return nullptr;
    regex_thread_state_t& state = *found_state;
    const pcre2_code* code = get_compiled(state, pattern, flags);
    if (code == nullptr)
        return nullptr;

    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text), std::strlen(text), 0, 0,
                               state.match_data.get(), state.match_context.get());
    // Negative: no match, or a limit was reached; both mean "not found".
    if (rc < 0)
        return nullptr;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.match_data.get());
    // \K inside a lookahead can report an end before the start.
    if (len != nullptr)
        *len = ovector[1] > ovector[0] ? ovector[1] - ovector[0] : 0;
    return text + ovector[0];
}

const char* regex_find_case(const char* text, const char* pattern, size_t* len)
{
    return regex_find(text, pattern, REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE, len);
}

const char* regex_find_nocase(const char* text, const char* pattern, size_t* len)
{
    return regex_find(text, pattern, REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE | REGEX_FLAG_ICASE, len);
}
