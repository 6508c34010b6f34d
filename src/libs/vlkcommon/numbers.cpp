/*
 * Validates and converts number texts by walking their characters, without the C library's
 * conversion functions. The unsigned parsers all end in parse_digits, which refuses a value before
 * it can pass its limit; parse_uint64_suffixed first splits off a unit letter and scales the
 * result. The is_ functions only judge the form of a text and store nothing.
 */
#include "vlkcommon/numbers.h"

#include <cstring>
#include <cwctype>

#include "vlkcommon/report.h"
#include "vlkcommon/result_codes.h"

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Skips spaces only, not tabs, and stops at the terminator.
const char* skip_blanks(const char* p)
{
    while (*p == ' ')
        p++;
    return p;
}

// Digits of at most n characters (stopping at the terminator), each checked against `limit`
// before it is added.
int parse_digits(const char* text, size_t n, uint64_t limit, uint64_t* value)
{
    if (text == nullptr || *text == '\0' || n == 0)
        return FAIL;
    uint64_t result = 0;
    // Characters from index n on are not looked at, which lets a caller leave out a suffix. A
    // non-digit before that fails the whole text, and *value stays untouched.
    for (size_t i = 0; i < n && text[i] != '\0'; i++) {
        if (!is_digit(text[i]))
            return FAIL;
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        // With limit 65535 and result 6553, digit 5 passes (65530 / 10 = 6553) and digit 6 fails
        // (65529 / 10 = 6552). The limit must be at least 9, or the subtraction would wrap.
        if ((limit - digit) / 10 < result)
            return FAIL;
        result = result * 10 + digit;
    }
    if (value != nullptr)
        *value = result;
    return SUCCEED;
}

// Case matters: 'M' is 1024 * 1024 but 'm' is 60. The factor is never 0, so the caller can divide
// by it.
uint64_t suffix_factor(char suffix)
{
    switch (suffix) {
    case 'K': return 1024ULL;
    case 'M': return 1024ULL * 1024;
    case 'G': return 1024ULL * 1024 * 1024;
    case 'T': return 1024ULL * 1024 * 1024 * 1024;
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 60 * 60;
    case 'd': return 24 * 60 * 60;
    case 'w': return 7 * 24 * 60 * 60;
    default: return 1;
    }
}

int check_ip6(const char* ip)
{
    if (ip == nullptr || *ip == '\0')
        return FAIL;

    int group_digits = 0;
    int colons = 0;
    int double_colons = 0;
    bool seen_digit = false;

    // In "::1" the first colon only raises colons, the second finds an empty group and counts one
    // "::". "1::2::3" reaches two and fails.
    for (const char* p = ip; *p != '\0'; p++) {
        if (is_hex_digit(*p)) {
            group_digits++;
            seen_digit = true;
        } else if (*p == ':') {
            // An empty group after an earlier colon is where a "::" sits; a leading ':' is not.
            if (group_digits == 0 && colons > 0)
                double_colons++;
            if (group_digits > 4 || double_colons > 1)
                return FAIL;
            group_digits = 0;
            colons++;
        } else {
            return FAIL;
        }
    }
    // The last group has no colon after it, so its length is checked here. seen_digit refuses a
    // bare "::".
    return colons >= 2 && colons <= 7 && group_digits <= 4 && seen_digit ? SUCCEED : FAIL;
}

}  // namespace

int is_ip6(const char* ip)
{
    common_report(LOGLVL_DEBUG, "In %s() ip:'%s'", "is_ip6", ip != nullptr ? ip : "");
    const int ret = check_ip6(ip);
    common_report(LOGLVL_DEBUG, "End of %s():%s", "is_ip6", result_code_name(ret));
    return ret;
}

int is_decimal_number(const char* text)
{
    if (text == nullptr)
        return FAIL;
    const char* p = skip_blanks(text);
    if (*p == '\0')
        return FAIL;

    bool point = false;
    bool digit = false;
    // Stops at the first character that does not fit; after it only blanks may follow, so "1.5 "
    // passes and "1.2.3" fails at the second point. The minus is compared with the start of text,
    // not of the digits, so " -5" fails.
    for (; *p != '\0'; p++) {
        if (is_digit(*p))
            digit = true;
        else if (*p == '.' && !point)
            point = true;
        else if (*p == '-' && p == text)
            continue;
        else
            break;
    }
    // "-", "." and "-." have no digit and are not numbers.
    if (!digit)
        return FAIL;
    return *skip_blanks(p) == '\0' ? SUCCEED : FAIL;
}

// Checks form, not range, and allows blanks that parse_digits refuses: " 5" passes here but fails
// in parse_uint64.
int is_unsigned_number(const char* text)
{
    if (text == nullptr)
        return FAIL;
    const char* p = skip_blanks(text);
    if (!is_digit(*p))
        return FAIL;
    while (is_digit(*p))
        p++;
    return *skip_blanks(p) == '\0' ? SUCCEED : FAIL;
}

int is_wide_digits(const char16_t* text)
{
    if (text == nullptr || *text == u'\0')
        return FAIL;
    for (const char16_t* p = text; *p != u'\0'; p++) {
        if (std::iswdigit(static_cast<wint_t>(*p)) == 0)
            return FAIL;
    }
    return SUCCEED;
}

int parse_uint64(const char* text, size_t n, uint64_t* value)
{
    return parse_digits(text, n, UINT64_MAX, value);
}

int parse_ushort(const char* text, uint16_t* value)
{
    uint64_t result = 0;
    // SIZE_MAX takes the text up to its terminator; the limit makes the narrowing cast below
    // lossless.
    if (parse_digits(text, SIZE_MAX, UINT16_MAX, &result) != SUCCEED)
        return FAIL;
    if (value != nullptr)
        *value = static_cast<uint16_t>(result);
    return SUCCEED;
}

int parse_uint64_suffixed(const char* text, const char* suffixes, uint64_t* value)
{
    if (text == nullptr || *text == '\0')
        return FAIL;
    size_t len = std::strlen(text);
    uint64_t factor = 1;
    const char last = text[len - 1];
    // A last letter that is not in suffixes stays part of the number and fails there as a
    // non-digit. A lone "K" leaves length 0, which fails too.
    if (suffixes != nullptr && std::strchr(suffixes, last) != nullptr) {
        factor = suffix_factor(last);
        len--;
    }
    uint64_t number = 0;
    if (parse_uint64(text, len, &number) != SUCCEED)
        return FAIL;
    // Checked by division before multiplying, as the product itself could wrap. "2K" gives 2 *
    // 1024 = 2048.
    if (number > UINT64_MAX / factor)
        return FAIL;
    if (value != nullptr)
        *value = number * factor;
    return SUCCEED;
}
