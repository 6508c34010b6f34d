#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 sequences one at a time, with the standard notion of validity: no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequences and no stray continuation bytes.

constexpr char32_t UNICODE_REPLACEMENT = 0xFFFD;
constexpr char32_t UNICODE_MAX = 0x10FFFF;
constexpr size_t UTF8_MAX_SEQUENCE = 4;

// The sequence at the start of text (not empty): its length in bytes and its code point. An
// invalid start gives the length of its maximal invalid subpart (at least 1) and
// UNICODE_REPLACEMENT in *cp, so that each such subpart stands for one replacement character.
// Returns false for an invalid sequence.
bool utf8_decode(std::string_view text, size_t* length, char32_t* cp);

// Writes the UTF-8 form of a code point (up to U+10FFFF, surrogates excluded) into out, which
// holds at least UTF8_MAX_SEQUENCE bytes; returns its length.
size_t utf8_encode(char32_t cp, char* out);

// The text with each maximal invalid subpart replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view text);
