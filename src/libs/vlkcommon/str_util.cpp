/*
 * Edits terminated strings in place, copies them within a bound and compares them without regard
 * to case. Both trims share one membership test, and the case-blind search tries a prefix
 * comparison at each position of the text. Bytes pass through unsigned char before the C library's
 * case functions, whose behaviour is undefined for other negative values.
 */
#include "vlkcommon/str_util.h"

#include <cctype>
#include <cstring>

#include "vlkcommon/result_codes.h"

namespace {

bool in_set(const char* chars, char c)
{
    // strchr also finds the terminator, so without the first test trim_left would run past the end
    // of the text.
    return c != '\0' && chars != nullptr && std::strchr(chars, c) != nullptr;
}

int lower(char c)
{
    return std::tolower(static_cast<unsigned char>(c));
}

}  // namespace

size_t copy_bounded(char* dst, const char* src, size_t size)
{
    // The whole of src is measured, so it must be terminated even when only part of it fits.
    const size_t len = std::strlen(src);
    if (size > 0) {
        const size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t trim_right(char* text, const char* chars)
{
    if (text == nullptr || *text == '\0')
        return 0;
    size_t len = std::strlen(text);
    size_t removed = 0;
    while (len > 0 && in_set(chars, text[len - 1])) {
        len--;
        removed++;
    }
    text[len] = '\0';
    return removed;
}

void trim_left(char* text, const char* chars)
{
    if (text == nullptr || *text == '\0')
        return;
    size_t skip = 0;
    while (in_set(chars, text[skip]))
        skip++;
    // The ranges overlap, hence memmove; the extra byte carries the terminator along.
    if (skip > 0)
        std::memmove(text, text + skip, std::strlen(text + skip) + 1);
}

void strip_trailing_zeroes(char* text)
{
    if (text == nullptr || std::strchr(text, '.') == nullptr)
        return;
    // This relies on the point check above: "100" would otherwise shrink to "1".
    trim_right(text, "0");
    const size_t len = std::strlen(text);
    if (len > 0 && text[len - 1] == '.')
        text[len - 1] = '\0';
}

void to_upper_inplace(char* text)
{
    if (text == nullptr)
        return;
    for (char* p = text; *p != '\0'; p++)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

int ncase_compare(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const int diff = lower(a[i]) - lower(b[i]);
        // Equal bytes that are both the terminator end the comparison, so neither string is read
        // past its end.
        if (diff != 0 || a[i] == '\0')
            return diff;
    }
    return 0;
}

const char* case_find(const char* haystack, const char* needle)
{
    if (needle == nullptr || *needle == '\0')
        return haystack;
    if (haystack == nullptr)
        return nullptr;
    const size_t needle_len = std::strlen(needle);
    for (const char* p = haystack; *p != '\0'; p++) {
        if (ncase_compare(p, needle, needle_len) == 0)
            return p;
    }
    return nullptr;
}

char hex_digit_of(int value)
{
    return "0123456789abcdef"[value & 0x0f];
}

int hex_value_of(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
