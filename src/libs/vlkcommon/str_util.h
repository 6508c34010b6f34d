#pragma once

#include <cstddef>

// Bounded copying, trimming and case-blind searching over plain C strings.

// Copies at most size - 1 bytes and terminates (when size > 0). Returns strlen(src): a result
// of size or more means the copy was cut.
size_t copy_bounded(char* dst, const char* src, size_t size);

// Removes trailing characters that are in `chars`; returns how many were removed.
size_t trim_right(char* text, const char* chars);

// Removes leading characters that are in `chars`, moving the rest to the start.
void trim_left(char* text, const char* chars);

// For texts with a point: drops trailing zeroes, then a trailing point ("1.500" -> "1.5",
// "2.000" -> "2"). Texts without a point are left alone.
void strip_trailing_zeroes(char* text);

// Upper-cases every byte (toupper of the C locale).
void to_upper_inplace(char* text);

// Compares at most n bytes ignoring case; <0, 0 or >0 like strncmp.
int ncase_compare(const char* a, const char* b, size_t n);

// First occurrence of needle in haystack ignoring case, or null. An empty or null needle
// yields the haystack itself.
const char* case_find(const char* haystack, const char* needle);

// '0'-'9' or 'a'-'f' for 0-15 (only the low four bits of value are used).
char hex_digit_of(int value);

// 0-15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character.
int hex_value_of(char c);
