/*
 * Converts text to and from UTF-16 with the Windows conversion calls. The functions that return
 * strings convert twice, first to measure and then to fill a string of that size, while the buffer
 * variant writes straight into the caller's memory. A null text or a failed conversion gives an
 * empty result.
 */
#include <windows.h>

#include <climits>
#include <cstring>

#include "vlkcommon/utf16.h"

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 is wchar_t on Windows");

const wchar_t* as_wide(const char16_t* text)
{
    return reinterpret_cast<const wchar_t*>(text);
}

// MultiByteToWideChar takes an int length; longer inputs are not texts we convert.
std::u16string multi_byte_to_utf16(unsigned code_page, const char* text, int n)
{
    const int wide_len = MultiByteToWideChar(code_page, 0, text, n, nullptr, 0);
    if (wide_len <= 0)
        return {};
    std::u16string out(static_cast<size_t>(wide_len), u'\0');
    const int converted = MultiByteToWideChar(code_page, 0, text, n, reinterpret_cast<wchar_t*>(out.data()), wide_len);
    out.resize(converted > 0 ? static_cast<size_t>(converted) : 0);
    return out;
}

}  // namespace

std::u16string to_utf16(unsigned code_page, const char* text)
{
    if (text == nullptr)
        return {};
    // Length -1 converts the terminator too; drop it from the string.
    std::u16string out = multi_byte_to_utf16(code_page, text, -1);
    // An empty text arrives here as one null unit and leaves as an empty string.
    if (!out.empty() && out.back() == u'\0')
        out.pop_back();
    return out;
}

std::u16string to_utf16_n(unsigned code_page, const char* text, size_t n)
{
    // The upper bound keeps the cast to int below from turning a large length negative, where -1
    // would mean a terminated text.
    if (text == nullptr || n == 0 || n > static_cast<size_t>(INT_MAX))
        return {};
    return multi_byte_to_utf16(code_page, text, static_cast<int>(n));
}

std::u16string utf8_to_utf16(const char* text)
{
    return to_utf16(CP_UTF8, text);
}

std::u16string acp_to_utf16(const char* text)
{
    return to_utf16(CP_ACP, text);
}

std::string utf16_to_utf8(const char16_t* text)
{
    if (text == nullptr)
        return {};
    const int len = WideCharToMultiByte(CP_UTF8, 0, as_wide(text), -1, nullptr, 0, nullptr, nullptr);
    if (len <= 0)
        return {};
    std::string out(static_cast<size_t>(len), '\0');
    const int converted = WideCharToMultiByte(CP_UTF8, 0, as_wide(text), -1, out.data(), len, nullptr, nullptr);
    // The count includes the terminator: "abc" converts to 4 bytes, of which 3 are kept.
    out.resize(converted > 0 ? static_cast<size_t>(converted) - 1 : 0);
    return out;
}

char* utf16_to_utf8_buf(const char16_t* text, char* buf, size_t size)
{
    // There is no room even for a terminator, and a zero size would make the call below only
    // measure.
    if (size == 0)
        return buf;
    const int capacity = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    // A buffer that is too small makes the call return 0 and may leave partial text, hence the
    // reset.
    if (text == nullptr ||
        WideCharToMultiByte(CP_UTF8, 0, as_wide(text), -1, buf, capacity, nullptr, nullptr) == 0)
        buf[0] = '\0';
    return buf;
}
