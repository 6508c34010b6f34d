/*
 * Runs tables of texts through the number checks and parsers, each row pairing an input with its
 * verdict. The is_ functions just judge a text, while the parse_ functions also store a value and
 * must leave the target alone on failure; the tests preset a marker in it to prove that. The
 * functions differ in what they tolerate: the decimal and unsigned checks allow blanks around the
 * number, whereas the strict parsers and the wide-digit check refuse them.
 */
#include "vlkcommon/numbers.h"

#include <gtest/gtest.h>

#include "vlkcommon/result_codes.h"

namespace {

struct text_case {
    const char* text;
    int expected;
};

TEST(Numbers, IsIp6)
{
    // The rows pin a rule of shape, not the full address syntax: two to seven colons, groups of at
    // most four hex digits, at least one digit, and "::" no more than once. Eight full groups have
    // seven colons and pass; a ninth adds the eighth colon and fails. Dotted endings and zone
    // names fail on their characters.
    const text_case cases[] = {
        {"::1", SUCCEED},
        {"1::", SUCCEED},
        {"fe80::1:2", SUCCEED},
        {"FE80::ABCD:ef01", SUCCEED},
        {"1:2:3:4:5:6:7:8", SUCCEED},
        {":1:2", SUCCEED},  // a leading single colon is tolerated
        {"1:2:3:4:5:6:7:8:9", FAIL},  // eight colons
        {"", FAIL},
        {"::", FAIL},  // no digit
        {":::", FAIL},
        {"1:2", FAIL},  // one colon
        {"12345::1", FAIL},
        {"1::12345", FAIL},  // last group too long
        {"1::2::3", FAIL},
        {"::ffff:127.0.0.1", FAIL},
        {"fe80::1%eth0", FAIL},
        {"g::1", FAIL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_ip6(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(is_ip6(nullptr), FAIL);
}

TEST(Numbers, IsDecimalNumber)
{
    // One point is allowed, with a digit on at least one side of it. A minus must be the very
    // first character, so "  7  " passes while " -1" fails. A tab doesn't count as a blank.
    const text_case cases[] = {
        {"-1.5", SUCCEED}, {"1.", SUCCEED},   {".5", SUCCEED},    {"  7  ", SUCCEED}, {"0", SUCCEED},
        {"-0", SUCCEED},   {"12.5 ", SUCCEED}, {".", FAIL},        {"1.2.3", FAIL},    {" -1", FAIL},
        {"1e5", FAIL},     {"", FAIL},        {"   ", FAIL},      {"1 2", FAIL},      {"1-", FAIL},
        {"--1", FAIL},     {"-", FAIL},       {"-.", FAIL},       {"\t1", FAIL},      {"+1", FAIL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_decimal_number(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Numbers, IsUnsignedNumber)
{
    // Blanks may surround the digits but not split them, and leading zeros are fine.
    const text_case cases[] = {
        {" 42 ", SUCCEED}, {"42", SUCCEED}, {"007", SUCCEED}, {"4 2", FAIL}, {"", FAIL},
        {"   ", FAIL},     {"-1", FAIL},    {"+1", FAIL},     {"1.0", FAIL}, {"4x", FAIL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_unsigned_number(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Numbers, IsWideDigits)
{
    // Takes 16-bit characters, hence the u"" literals.
    EXPECT_EQ(is_wide_digits(u"0123456789"), SUCCEED);
    EXPECT_EQ(is_wide_digits(u"7"), SUCCEED);
    EXPECT_EQ(is_wide_digits(u""), FAIL);
    EXPECT_EQ(is_wide_digits(u"12a"), FAIL);
    EXPECT_EQ(is_wide_digits(u" 1"), FAIL);
    EXPECT_EQ(is_wide_digits(nullptr), FAIL);
}

TEST(Numbers, ParseUint64)
{
    struct {
        const char* text;
        // An upper limit, not an exact length: the text may end earlier, as in the rows with 100.
        // Overflow is judged by value, not by digit count: the maximum with a leading zero has 21
        // digits and passes, while the 20 digits one above the maximum fail.
        size_t n;
        int expected;
        uint64_t value;
    } const cases[] = {
        {"18446744073709551615", 100, SUCCEED, UINT64_MAX},
        {"018446744073709551615", 100, SUCCEED, UINT64_MAX},
        {"18446744073709551616", 100, FAIL, 0},
        {"99999999999999999999", 100, FAIL, 0},
        {"12345", 3, SUCCEED, 123},
        {"12a45", 3, FAIL, 0},
        {"12a45", 2, SUCCEED, 12},  // what lies beyond n is not looked at
        {"0", 1, SUCCEED, 0},
        {"", 5, FAIL, 0},
        {"5", 0, FAIL, 0},
        {" 5", 5, FAIL, 0},
        {"5 ", 5, FAIL, 0},
        {"-5", 5, FAIL, 0},
        {"+5", 5, FAIL, 0},
    };
    for (const auto& c : cases) {
        // No row expects 777, so finding it afterwards shows that a failed parse stored nothing.
        uint64_t value = 777;
        EXPECT_EQ(parse_uint64(c.text, c.n, &value), c.expected) << c.text << " n=" << c.n;
        EXPECT_EQ(value, c.expected == SUCCEED ? c.value : 777) << c.text << " n=" << c.n;
    }
    // With a null target the call still gives its verdict, which makes it a pure check.
    EXPECT_EQ(parse_uint64("42", 2, nullptr), SUCCEED);
}

TEST(Numbers, ParseUshort)
{
    struct {
        const char* text;
        int expected;
        uint16_t value;
    } const cases[] = {
        {"65535", SUCCEED, 65535}, {"0", SUCCEED, 0},  {"10050", SUCCEED, 10050}, {"65536", FAIL, 0},
        {"100000", FAIL, 0},       {"", FAIL, 0},      {" 1", FAIL, 0},           {"1 ", FAIL, 0},
        {"-1", FAIL, 0},           {"1x", FAIL, 0},
    };
    // 65536 must be refused by range: cut to 16 bits it would be stored as 0, and 100000 as 34464.
    for (const auto& c : cases) {
        uint16_t value = 7;
        EXPECT_EQ(parse_ushort(c.text, &value), c.expected) << c.text;
        EXPECT_EQ(value, c.expected == SUCCEED ? c.value : 7) << c.text;
    }
    EXPECT_EQ(parse_ushort("1", nullptr), SUCCEED);
}

TEST(Numbers, ParseUint64Suffixed)
{
    struct {
        const char* text;
        // Lists the letters this caller accepts; the factor belongs to the letter. Case counts, so
        // "M" is 1048576 and "m" is 60. One letter at most may follow, and at least one digit must
        // come before it.
        const char* suffixes;
        int expected;
        uint64_t value;
    } const cases[] = {
        {"1K", "KMGT", SUCCEED, 1024},
        {"2M", "KMGT", SUCCEED, 2097152},
        {"3G", "KMGT", SUCCEED, 3221225472ULL},
        {"1T", "KMGT", SUCCEED, 1099511627776ULL},
        {"10", "KMGT", SUCCEED, 10},
        {"1k", "KMGT", FAIL, 0},
        {"K", "KMGT", FAIL, 0},
        {"1KK", "KMGT", FAIL, 0},
        {"", "KMGT", FAIL, 0},
        {"1m", "smhdw", SUCCEED, 60},
        {"2h", "smhdw", SUCCEED, 7200},
        {"1d", "smhdw", SUCCEED, 86400},
        {"2w", "smhdw", SUCCEED, 1209600},
        {"30s", "smhdw", SUCCEED, 30},
        {"5x", "x", SUCCEED, 5},  // an allowed letter without a factor counts as 1
        {"1M", "", FAIL, 0},
        {"1M", nullptr, FAIL, 0},
        {"16777216T", "KMGT", FAIL, 0},  // 2^24 * 2^40 does not fit
        {"16777215T", "KMGT", SUCCEED, 16777215ULL << 40},
    };
    for (const auto& c : cases) {
        uint64_t value = 777;
        EXPECT_EQ(parse_uint64_suffixed(c.text, c.suffixes, &value), c.expected) << c.text;
        // The product has to be checked before it is stored: 2^24 * 2^40 is 2^64, which would wrap
        // to 0. One less, 16777215T, gives 2^64 - 2^40 and still fits.
        EXPECT_EQ(value, c.expected == SUCCEED ? c.value : 777) << c.text;
    }
}

}  // namespace
