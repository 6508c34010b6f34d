/*
 * Checks how an item result turns one kind of value into another. A setter fills one slot and sets
 * its bit in type; a getter returns a pointer to the wanted slot, deriving the value from another
 * slot if needed and storing it there. A null pointer means that nothing could be derived. Since a
 * getter changes the result it reads, the outcome depends on what was asked before, and most
 * conversions here start from a fresh item_result_t.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "vlkitems/item_result.h"

namespace {

// Besides being the exact result for 2^63 and -2^63, this is what the unsigned conversion yields
// for NaN, infinity and doubles of 2^64 or more.
constexpr uint64_t TWO_POW_63 = static_cast<uint64_t>(1) << 63;

struct number_case {
    const char* source;
    bool as_text; // in the text slot instead of the str slot
    std::optional<uint64_t> ui64;
    std::optional<double> dbl;
    const char* trimmed; // the source slot after the ui64 request
};

TEST(ItemResult, NumbersFromText)
{
    // The request cleans the source slot in place, even when it then fails: "2.50" gives no
    // unsigned value but is left as "2.5". A fraction of zeros is dropped, so "2.000" counts as 2.
    // Length matters as well as value: one more leading zero makes the unsigned conversion of the
    // long form of 1 fail, while the double conversion still accepts it.
    const number_case cases[] = {
        {"  +12.00 ", false, 12, 12.0, "12"},
        {"1.5", false, std::nullopt, 1.5, "1.5"},
        {"abc", false, std::nullopt, std::nullopt, "abc"},
        {"\"42\"", false, 42, 42.0, "42"},
        {"007", false, 7, 7.0, "007"},
        {"2.000", false, 2, 2.0, "2"},
        {"2.50", false, std::nullopt, 2.5, "2.5"},
        {"-1", false, std::nullopt, -1.0, "-1"},
        {"+", false, std::nullopt, std::nullopt, ""},
        {"", false, std::nullopt, std::nullopt, ""},
        {"18446744073709551615", false, UINT64_MAX, 18446744073709551615.0, "18446744073709551615"},
        {"18446744073709551616", false, std::nullopt, 18446744073709551616.0, "18446744073709551616"},
        {"000000000000000000001", false, 1, 1.0, "000000000000000000001"},
        {"0000000000000000000001", false, std::nullopt, 1.0, "0000000000000000000001"},
        {"1 2", false, std::nullopt, std::nullopt, "1 2"},
        {"  17 ", true, 17, 17.0, "17"},
    };
    for (const number_case& c : cases) {
        item_result_t r;
        if (c.as_text)
            set_result_text(&r, c.source);
        else
            set_result_str(&r, c.source);
        const uint64_t* u = result_get_ui64(&r);
        ASSERT_EQ(c.ui64.has_value(), u != nullptr) << c.source;
        if (u != nullptr) {
            EXPECT_EQ(*c.ui64, *u) << c.source;
            EXPECT_NE(0u, r.type & RESULT_HAS_UI64);
        }
        EXPECT_EQ(c.trimmed, c.as_text ? r.text : r.str) << c.source;

        // A second result is needed because the request above has already rewritten the source of
        // r and may have stored a number from which the double could be taken.
        item_result_t d;
        if (c.as_text)
            set_result_text(&d, c.source);
        else
            set_result_str(&d, c.source);
        const double* v = result_get_dbl(&d);
        ASSERT_EQ(c.dbl.has_value(), v != nullptr) << c.source;
        if (v != nullptr) {
            EXPECT_DOUBLE_EQ(*c.dbl, *v) << c.source;
        }
    }
}

TEST(ItemResult, UnsignedFromDouble)
{
    // The fraction is cut towards zero and a negative value wraps modulo 2^64: -2.5 becomes -2 and
    // then UINT64_MAX - 1, and -1e19 becomes 2^64 - 10^19 = 8446744073709551616.
    const struct {
        double dbl;
        uint64_t ui64;
    } cases[] = {
        {3.9, 3},
        {-0.5, 0},
        {-1.0, UINT64_MAX},
        {-2.5, UINT64_MAX - 1},
        {-9223372036854775808.0, TWO_POW_63},
        {-1e19, 8446744073709551616ull},
        {9223372036854775808.0, TWO_POW_63},
        {1.8e19, 18000000000000000000ull},
        {18446744073709551616.0, TWO_POW_63},
        {1e300, TWO_POW_63},
        {std::numeric_limits<double>::quiet_NaN(), TWO_POW_63},
        {std::numeric_limits<double>::infinity(), TWO_POW_63},
    };
    for (const auto& c : cases) {
        item_result_t r;
        set_result_dbl(&r, c.dbl);
        const uint64_t* u = result_get_ui64(&r);
        ASSERT_NE(nullptr, u) << c.dbl;
        EXPECT_EQ(c.ui64, *u) << c.dbl;
    }
}

TEST(ItemResult, TextForms)
{
    item_result_t r;
    set_result_text(&r, "line1\nline2");
    // A str taken from text ends at the first line feed or carriage return, while the text slot
    // keeps its full content.
    EXPECT_STREQ("line1", result_get_str(&r));
    EXPECT_STREQ("line1\nline2", result_get_text(&r));

    item_result_t cr;
    set_result_text(&cr, "a\r\nb");
    EXPECT_STREQ("a", result_get_str(&cr));

    item_result_t u;
    set_result_ui64(&u, 5);
    EXPECT_STREQ("5", result_get_str(&u));
    EXPECT_STREQ("5", result_get_text(&u));
    ASSERT_NE(nullptr, result_get_dbl(&u));
    EXPECT_EQ(5.0, *result_get_dbl(&u));

    item_result_t d;
    set_result_dbl(&d, 5.0);
    EXPECT_STREQ("5.000000", result_get_str(&d));
    EXPECT_STREQ("5.000000", result_get_text(&d));

    item_result_t s;
    set_result_str(&s, "one");
    EXPECT_STREQ("one", result_get_text(&s));

    item_result_t empty;
    EXPECT_EQ(nullptr, result_get_ui64(&empty));
    EXPECT_EQ(nullptr, result_get_dbl(&empty));
    EXPECT_EQ(nullptr, result_get_str(&empty));
    EXPECT_EQ(nullptr, result_get_text(&empty));
    // Failed requests must not leave a bit behind, or a later getter would take an empty slot for
    // a value.
    EXPECT_EQ(0u, empty.type);
}

TEST(ItemResult, SourcePrecedence)
{
    // ui64 comes from dbl before str; str comes from text before the numbers.
    item_result_t r;
    // The slots are filled in the order opposite to what a "last one wins" rule would need, so 7
    // from 7.9 shows that the kind of the source decides.
    set_result_dbl(&r, 7.9);
    set_result_str(&r, "3");
    EXPECT_EQ(7u, *result_get_ui64(&r));

    item_result_t t;
    set_result_ui64(&t, 9);
    set_result_text(&t, "text");
    EXPECT_STREQ("text", result_get_str(&t));

    // A str that is not a number is not passed over for the text.
    item_result_t st;
    set_result_str(&st, "x");
    set_result_text(&st, "4");
    EXPECT_EQ(nullptr, result_get_ui64(&st));

    // A derived value is stored: a later change of the source does not reach it.
    item_result_t k;
    set_result_ui64(&k, 1);
    EXPECT_STREQ("1", result_get_str(&k));
    // The field is written directly, without the setter; the str derived earlier stays "1".
    k.ui64 = 2;
    EXPECT_STREQ("1", result_get_str(&k));
}

TEST(ItemResult, ValueByTypeAndLifecycle)
{
    item_result_t r;
    set_result_ui64(&r, 8);
    EXPECT_EQ(8u, *static_cast<const uint64_t*>(result_get_value(&r, RESULT_HAS_UI64)));
    EXPECT_EQ(8.0, *static_cast<const double*>(result_get_value(&r, RESULT_HAS_DBL)));
    EXPECT_STREQ("8", static_cast<const char*>(result_get_value(&r, RESULT_HAS_STR)));
    EXPECT_STREQ("8", static_cast<const char*>(result_get_value(&r, RESULT_HAS_TEXT)));
    EXPECT_EQ(nullptr, result_get_value(&r, RESULT_HAS_MSG)); // never derived
    // The type has to be a single known flag: 3 has two bits set and gives null although four
    // slots are filled by now.
    EXPECT_EQ(nullptr, result_get_value(&r, 3));
    EXPECT_EQ(nullptr, result_get_value(&r, 32));
    set_result_msg(&r, "why");
    EXPECT_STREQ("why", static_cast<const char*>(result_get_value(&r, RESULT_HAS_MSG)));
    // The four reads above each left their bit set, although only the unsigned value and the
    // message were ever set by a caller.
    EXPECT_EQ(RESULT_HAS_UI64 | RESULT_HAS_DBL | RESULT_HAS_STR | RESULT_HAS_TEXT | RESULT_HAS_MSG, r.type);

    result_free(&r);
    EXPECT_EQ(0u, r.type);
    EXPECT_TRUE(r.str.empty() && r.text.empty() && r.msg.empty());
    // With the bits and strings cleared, no earlier value is left from which a str could be
    // derived.
    EXPECT_EQ(nullptr, result_get_str(&r));
}

} // namespace
