// The DFA matcher's entry points for regex.cpp. The matcher reports a pattern it cannot
// parse and an allocation that failed by calling dfaerror and xalloc_die, which must not
// return: they jump back to the call that is guarded here, and the caller falls back to the
// engine. A match that spends too long making states is ended the same way, from
// vlk_dfa_building. Written in C so that the jump crosses only C frames.

// The engine's syntax bits (RE_SYNTAX_*) are GNU extensions of <regex.h>.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include "vlkcommon/regex_dfa.h"

#include <regex.h>
#include <setjmp.h>
#include <stdbool.h>
#include <stdlib.h>
#include <time.h>

#include "dfa_config.h"
#include "idx.h"
#include "dfa.h"
#include "localeinfo.h"

struct vlk_dfa_t {
    struct dfa* dfa;
    bool newline;
    bool broken; // left in an unknown state by a jump out of it: never run or freed again
    bool slow;   // made states for too long on one text: the engine takes the pattern from then on
};

// The guarded call the current thread is in, if any (guard), and the match in progress on
// it: how long it may make states, the states it made so far, and when it made the first (the
// clock is read only then: most matches make none). One thread-local record, so that a match
// finds it once: where threads' variables are emulated (MinGW), each look is a call.
struct thread_match_t {
    jmp_buf* guard;
    struct timespec started;
    long limit_ms;
    unsigned states_made;
};
static _Thread_local struct thread_match_t this_thread;

// States made between two looks at the clock: a state costs microseconds for ordinary
// patterns, more for large ones.
enum { STATES_PER_CLOCK_LOOK = 16 };

static long elapsed_ms(const struct timespec* since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)(now.tv_sec - since->tv_sec) * 1000 + (now.tv_nsec - since->tv_nsec) / 1000000;
}

void vlk_dfa_building(void)
{
    struct thread_match_t* const match = &this_thread;
    if (match->guard == NULL || match->limit_ms <= 0)
        return;
    if (match->states_made++ == 0) {
        clock_gettime(CLOCK_MONOTONIC, &match->started);
        return;
    }
    if (match->states_made % STATES_PER_CLOCK_LOOK != 0)
        return;
    if (elapsed_ms(&match->started) >= match->limit_ms)
        longjmp(*match->guard, 2);
}

void dfawarn(const char* message)
{
    (void)message;
}

_Noreturn void dfaerror(const char* message)
{
    (void)message;
    if (this_thread.guard != NULL)
        longjmp(*this_thread.guard, 1);
    abort();
}

_Noreturn void xalloc_die(void)
{
    if (this_thread.guard != NULL)
        longjmp(*this_thread.guard, 1);
    abort();
}

// Makes the DFA into *made; false when the matcher gave up on it (a partly built DFA is
// dropped without being freed, as its parts are in an unknown state).
static bool compile_guarded(struct dfa** made, const char* pattern, size_t length, reg_syntax_t syntax, int options)
{
    struct localeinfo locale;
    init_localeinfo(&locale);
    jmp_buf here;
    if (setjmp(here) != 0) {
        this_thread.guard = NULL;
        return false;
    }
    this_thread.guard = &here;
    *made = dfaalloc();
    dfasyntax(*made, &locale, syntax, options);
    dfacomp(pattern, (idx_t)length, *made, true);
    this_thread.guard = NULL;
    return true;
}

struct vlk_dfa_t* vlk_dfa_compile(const char* pattern, size_t length, int extended, int newline, int icase)
{
    // The engine's syntax for these flags, as its regcomp sets it.
    reg_syntax_t syntax = extended ? RE_SYNTAX_POSIX_EXTENDED : RE_SYNTAX_POSIX_BASIC;
    if (icase)
        syntax |= RE_ICASE;
    if (newline) {
        syntax &= ~RE_DOT_NEWLINE;
        syntax |= RE_HAT_LISTS_NOT_NEWLINE;
    }
    // Without REG_NEWLINE a line feed is an ordinary character and only the text's ends are
    // line ends: the matcher's line end is then NUL, which a C string never holds.
    const int options = newline ? 0 : DFA_EOL_NUL;

    struct vlk_dfa_t* result = malloc(sizeof *result);
    if (result == NULL)
        return NULL;
    result->dfa = NULL;
    result->newline = newline != 0;
    result->broken = false;
    result->slow = false;
    this_thread.limit_ms = 0;
    if (!compile_guarded(&result->dfa, pattern, length, syntax, options)) {
        free(result);
        return NULL;
    }
    return result;
}

int vlk_dfa_match(struct vlk_dfa_t* dfa, char* text, size_t length, long limit_ms)
{
    if (dfa->broken || dfa->slow)
        return -1;
    struct thread_match_t* const match = &this_thread;
    jmp_buf here;
    const int jumped = setjmp(here);
    if (jumped != 0) {
        match->guard = NULL;
        // Ended as it began a state, the DFA is whole and can be freed; out of memory it is not.
        if (jumped == 2)
            dfa->slow = true;
        else
            dfa->broken = true;
        return -1;
    }
    match->limit_ms = limit_ms;
    match->states_made = 0;
    match->guard = &here;
    // The matcher reads the byte before the text as the end of a previous line.
    text[-1] = dfa->newline ? '\n' : '\0';
    bool backref = false;
    const char* end = dfaexec(dfa->dfa, text, text + length, true, NULL, &backref);
    match->guard = NULL;
    if (backref)
        return -1;
    return end != NULL ? 1 : 0;
}

void vlk_dfa_free(struct vlk_dfa_t* dfa)
{
    if (dfa == NULL)
        return;
    if (!dfa->broken) {
        dfafree(dfa->dfa);
        free(dfa->dfa);
    }
    free(dfa);
}
