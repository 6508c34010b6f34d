/*
 * Fixes the edge cases of the string helpers: truncation, empty and null arguments, bytes outside
 * ASCII and characters next to the accepted ranges. Helpers that change text in place work on
 * local arrays, because string literals must not be written to.
 */
#include "vlkcommon/str_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vlkcommon/result_codes.h"

namespace {

TEST(StrUtil, CopyBounded)
{
    char buf[5];
    // The result is the full source length, 8, although only four characters and the terminator
    // fit, so a result of at least the buffer size means the text was cut.
    EXPECT_EQ(copy_bounded(buf, "abcdefgh", sizeof(buf)), 8u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(copy_bounded(buf, "abcd", sizeof(buf)), 4u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(copy_bounded(buf, "", sizeof(buf)), 0u);
    EXPECT_STREQ(buf, "");
    buf[0] = 'Q';
    // With size 0 not even a terminator may be written, which the marker in buf[0] shows.
    EXPECT_EQ(copy_bounded(buf, "xyz", 0), 3u);
    EXPECT_EQ(buf[0], 'Q');
}

TEST(StrUtil, Trim)
{
    // The removed count belongs to the right trim only; an empty set of characters trims nothing,
    // not even blanks.
    struct {
        const char* text;
        const char* chars;
        const char* right;
        size_t removed;
        const char* left;
    } const cases[] = {
        {"  ab  ", " ", "  ab", 2, "ab  "},  {"\r\nab\r\n", "\r\n", "\r\nab", 2, "ab\r\n"},
        {"xxxx", "x", "", 4, ""},            {"ab", " ", "ab", 0, "ab"},
        {"", " ", "", 0, ""},                {" a b ", "", " a b ", 0, " a b "},
    };
    for (const auto& c : cases) {
        char buf[32];
        std::strcpy(buf, c.text);
        EXPECT_EQ(trim_right(buf, c.chars), c.removed) << '"' << c.text << '"';
        EXPECT_STREQ(buf, c.right);
        // trim_right has shortened the buffer, so the left trim needs a new copy of the text.
        std::strcpy(buf, c.text);
        trim_left(buf, c.chars);
        EXPECT_STREQ(buf, c.left);
    }
    EXPECT_EQ(trim_right(nullptr, " "), 0u);
}

TEST(StrUtil, StripTrailingZeroes)
{
    // Zeroes go only after a decimal point, so "100" stays whole, and a point left at the end goes
    // too: "2.000" becomes "2".
    struct {
        const char* text;
        const char* expected;
    } const cases[] = {
        {"1.500", "1.5"}, {"2.000", "2"}, {"100", "100"}, {"0.000", "0"}, {"10.010", "10.01"}, {"1.", "1"}, {"7", "7"},
    };
    for (const auto& c : cases) {
        char buf[16];
        std::strcpy(buf, c.text);
        strip_trailing_zeroes(buf);
        EXPECT_STREQ(buf, c.expected) << c.text;
    }
}

TEST(StrUtil, ToUpperInplace)
{
    char buf[] = "abc-XyZ_09\xe9";
    to_upper_inplace(buf);
    EXPECT_STREQ(buf, "ABC-XYZ_09\xe9");
}

TEST(StrUtil, NcaseCompare)
{
    EXPECT_EQ(ncase_compare("HeLLo", "hello", 5), 0);
    EXPECT_EQ(ncase_compare("HeLLo world", "hello there", 5), 0);
    EXPECT_LT(ncase_compare("abc", "ABD", 3), 0);
    EXPECT_GT(ncase_compare("abd", "ABC", 3), 0);
    // The shorter string sorts first, and a limit beyond both ends does not read past the
    // terminators.
    EXPECT_LT(ncase_compare("ab", "abc", 10), 0);
    EXPECT_EQ(ncase_compare("ab", "AB", 10), 0);
    EXPECT_EQ(ncase_compare("x", "y", 0), 0);
}

TEST(StrUtil, CaseFind)
{
    const char* hay = "Error: Disk FULL";
    EXPECT_EQ(case_find(hay, "disk"), hay + 7);
    EXPECT_EQ(case_find(hay, "full"), hay + 12);
    EXPECT_EQ(case_find(hay, "ERROR"), hay);
    EXPECT_EQ(case_find(hay, "fully"), nullptr);
    // An empty or null needle is found at the start, but a null text gives null even for an empty
    // needle.
    EXPECT_EQ(case_find(hay, ""), hay);
    EXPECT_EQ(case_find(hay, nullptr), hay);
    EXPECT_EQ(case_find("", "a"), nullptr);
    EXPECT_EQ(case_find(nullptr, "a"), nullptr);
    EXPECT_EQ(case_find(nullptr, ""), nullptr);
}

TEST(StrUtil, HexDigits)
{
    const std::string digits = "0123456789abcdef";
    for (int v = 0; v < 16; v++) {
        EXPECT_EQ(hex_digit_of(v), digits[v]);
        EXPECT_EQ(hex_value_of(digits[v]), v);
        EXPECT_EQ(hex_value_of(static_cast<char>(std::toupper(digits[v]))), v);
    }
    // Several of these are the direct neighbours of the valid ranges: '/' and ':' around the
    // digits, '@' and 'G' around A to F, '`' and 'g' around a to f.
    for (char c : {'g', 'G', ' ', '\0', 'x', '/', ':', '@', '`'})
        EXPECT_EQ(hex_value_of(c), -1) << c;
}

}  // namespace
