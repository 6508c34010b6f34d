#pragma once

#include <cstddef>

// Finding a literal text in a line (and copying one), for the filters' first look at a line: the first and the
// last byte of the literal are compared sixteen positions at a time (SSE2 on x86-64, a byte
// loop elsewhere), and only the positions where both agree are compared in full. The C
// library's memchr and memcmp are not used: some runtimes' (the Windows one's) take a byte at
// a time.

// Where literal[0, literal_length) first occurs in text[0, length), or null when it does not
// (a literal of length 0 is found at text).
const char* literal_find(const char* text, size_t length, const char* literal, size_t literal_length);

// Copies length bytes from source to target (not overlapping), sixteen at a time where SSE2
// is there: for the short lines the filters copy, where a runtime's memcpy call costs more
// than the copy.
void literal_copy(char* target, const char* source, size_t length);
