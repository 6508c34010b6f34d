#pragma once

#include <cstddef>
#include <string>

// Conversions between the agent's UTF-8, other code pages and the UTF-16 of Windows calls.
// Portable code holds UTF-16 as char16_t; Windows files reinterpret it as wchar_t.

constexpr unsigned CODE_PAGE_ACP = 0;  // the system's ANSI code page (UTF-8 on Linux)
constexpr unsigned CODE_PAGE_UTF8 = 65001;

// A terminated text of the code page in UTF-16. Invalid sequences become U+FFFD; an unknown
// code page gives an empty string.
std::u16string to_utf16(unsigned code_page, const char* text);

// As to_utf16 over exactly n bytes, which may include null bytes.
std::u16string to_utf16_n(unsigned code_page, const char* text, size_t n);

std::u16string utf8_to_utf16(const char* text);
std::u16string acp_to_utf16(const char* text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(const char16_t* text);

// Converts into buf of size bytes. When the conversion fails, also when it does not fit, buf
// holds an empty string. Returns buf.
char* utf16_to_utf8_buf(const char16_t* text, char* buf, size_t size);
