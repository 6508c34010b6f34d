#pragma once

#include <stddef.h>

// The DFA matcher behind regex_matches: it answers "does this text match" in time linear in
// the text, with the engine's semantics in the C locale (REG_EXTENDED, REG_NEWLINE and
// REG_ICASE mirrored in its syntax bits), and leaves finding the match to the engine. Only
// patterns the engine compiled are given to it: it relies on them being well formed.

#ifdef __cplusplus
extern "C" {
#endif

struct vlk_dfa_t;

// A DFA for pattern (length bytes, no NUL needed), or null when the matcher cannot take it
// or memory ran out; the caller then keeps to the engine alone.
struct vlk_dfa_t* vlk_dfa_compile(const char* pattern, size_t length, int extended, int newline, int icase);

// 1 when text[0, length) holds a match, 0 when it does not, -1 when the DFA cannot tell: a
// construct it hands back, memory that ran out while it made a state, or more than limit_ms
// (at least 1) spent making states for this text (a pattern whose states multiply); after the
// last two it answers -1 for good. text[-1] and text[length] must be writable; the matcher
// keeps a line end there while it runs.
int vlk_dfa_match(struct vlk_dfa_t* dfa, char* text, size_t length, long limit_ms);

void vlk_dfa_free(struct vlk_dfa_t* dfa);

#ifdef __cplusplus
}
#endif
