#pragma once

#include <cstddef>
#include <cstdint>

// Checks and parsers for numbers and address texts; each returns SUCCEED or FAIL.

// An IPv6 address text: hex groups of at most 4 digits, 2 to 7 colons, at most one "::".
int is_ip6(const char* ip);

// Optional blanks, digits with at most one point and a leading minus sign (only as the text's
// first character), optional blanks. At least one digit is needed.
int is_decimal_number(const char* text);

// Optional blanks, one or more digits, optional blanks.
int is_unsigned_number(const char* text);

// One or more characters, all wide-character digits (iswdigit).
int is_wide_digits(const char16_t* text);

// The first n characters (or the whole text when shorter) are decimal digits whose value fits
// in 64 bits. The value is stored only on success and only when the out pointer is given.
int parse_uint64(const char* text, size_t n, uint64_t* value);

// The whole text is decimal digits with a value of at most 65535.
int parse_ushort(const char* text, uint16_t* value);

// A parse_uint64 number optionally followed by one of the allowed suffix letters, which
// multiplies it: K M G T (powers of 1024), s m h d w (seconds of a unit of time); any other
// allowed letter counts as 1. A product that does not fit in 64 bits fails.
int parse_uint64_suffixed(const char* text, const char* suffixes, uint64_t* value);
