#pragma once

#include <string>

#include "vlkcommon/utf16.h"

// The agent's UTF-8 for the wide-character Windows calls, and back. Windows' wchar_t is
// UTF-16, the same code units as the portable char16_t conversions.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 is wchar_t on Windows");

inline std::wstring to_wide(const char* utf8)
{
    const std::u16string text = utf8_to_utf16(utf8);
    return std::wstring(text.begin(), text.end());
}

inline std::wstring to_wide(const std::string& utf8)
{
    return to_wide(utf8.c_str());
}

// UTF-16 that portable code built (char16_t) as the wchar_t text of a wide call.
inline const wchar_t* as_wide(const char16_t* text)
{
    return reinterpret_cast<const wchar_t*>(text);
}

inline const wchar_t* as_wide(const std::u16string& text)
{
    return as_wide(text.c_str());
}

inline std::string from_wide(const wchar_t* text)
{
    return utf16_to_utf8(reinterpret_cast<const char16_t*>(text));
}
