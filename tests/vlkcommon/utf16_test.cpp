/*
 * Tests conversion between UTF-8, other code pages and UTF-16, in both directions where the text
 * is valid. Malformed input must give replacement characters, while an unknown code page or a
 * buffer that is too small gives an empty result. Many comparisons go through hex(), so a failure
 * shows the code units themselves.
 */
#include "vlkcommon/utf16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string hex(const std::u16string& s)
{
    std::string out;
    // Four hex digits, the blank and the terminator take six bytes.
    char unit[8];
    for (char16_t c : s) {
        std::snprintf(unit, sizeof(unit), "%04X ", static_cast<unsigned>(c));
        out += unit;
    }
    return out;
}

TEST(Utf16, RoundTrip)
{
    // Rows sit on both sides of each change in UTF-8 length (7F and 80, 7FF and 800, FFFF and
    // 10000) and around the surrogate range. For 1F600, taking off 10000 leaves F600, whose upper
    // ten bits 3D give D83D and lower ten bits 200 give DE00.
    struct {
        const char* utf8;
        std::u16string utf16;
    } const cases[] = {
        {"", u""},
        {"plain ASCII ~", u"plain ASCII ~"},
        {"\x7f", u"\x007f"},
        {"\xc2\x80", u"\x0080"},
        {"caf\xc3\xa9", u"caf\x00e9"},
        {"\xdf\xbf", u"\x07ff"},
        {"\xe0\xa0\x80", u"\x0800"},
        {"\xe2\x82\xac 5", u"\x20ac 5"},
        {"\xef\xbf\xbf", u"\xffff"},
        {"\xed\x9f\xbf", u"\xd7ff"},
        {"\xee\x80\x80", u"\xe000"},
        {"\xf0\x90\x80\x80", std::u16string{char16_t(0xd800), char16_t(0xdc00)}},
        {"a\xf0\x9f\x98\x80z", std::u16string{u'a', char16_t(0xd83d), char16_t(0xde00), u'z'}},
        {"\xf4\x8f\xbf\xbf", std::u16string{char16_t(0xdbff), char16_t(0xdfff)}},
        {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", u"\x041f\x0440\x0438\x0432\x0435\x0442"},
    };
    for (const auto& c : cases) {
        const std::u16string wide = utf8_to_utf16(c.utf8);
        EXPECT_EQ(hex(wide), hex(c.utf16)) << c.utf8;
        EXPECT_EQ(wide, to_utf16(CODE_PAGE_UTF8, c.utf8));
        EXPECT_EQ(utf16_to_utf8(c.utf16.c_str()), c.utf8);
        char buf[64];
        EXPECT_STREQ(utf16_to_utf8_buf(c.utf16.c_str(), buf, sizeof(buf)), c.utf8);
    }
}

TEST(Utf16, InvalidUtf8BecomesReplacementCharacters)
{
    constexpr char16_t R = 0xfffd;
    // The number of replacement characters matters as well: E2 82 is a valid start cut short and
    // gives one, C0 AF gives two. The z after a broken sequence must survive.
    struct {
        const char* utf8;
        std::u16string utf16;
    } const cases[] = {
        {"\xff", {R}},
        {"a\x80z", {u'a', R, u'z'}},
        {"a\xc3", {u'a', R}},                    // cut short at the end
        {"\xc3z", {R, u'z'}},                    // lead byte without its continuation
        {"\xe2\x82z", {R, u'z'}},                // a cut three-byte sequence is one character
        {"\xc0\xaf", {R, R}},                    // overlong forms never start a sequence
        {"\xf8\x88\x80\x80\x80", {R, R, R, R, R}},  // five-byte forms do not exist
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(utf8_to_utf16(c.utf8)), hex(c.utf16)) << c.utf8;
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters)
{
    const std::u16string lone_high{u'a', char16_t(0xd800), u'b'};
    const std::u16string lone_low{char16_t(0xdc00)};
    // The literal is split because a hex escape takes in every hex digit that follows, and b is
    // one. The b in the text must not be swallowed as the missing second half of the pair.
    EXPECT_EQ(utf16_to_utf8(lone_high.c_str()), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(utf16_to_utf8(lone_low.c_str()), "\xef\xbf\xbd");
}

TEST(Utf16, BufferConversionIsEmptyWhenItDoesNotFit)
{
    const std::u16string text = u"caf\x00e9";  // 5 bytes in UTF-8
    char buf[8];
    // Five bytes and the terminator need exactly 6; with 5 the result is empty and not a shortened
    // text.
    EXPECT_STREQ(utf16_to_utf8_buf(text.c_str(), buf, 6), "caf\xc3\xa9");
    // Old content makes sure that an empty result was really written by the call.
    std::strcpy(buf, "junk");
    EXPECT_STREQ(utf16_to_utf8_buf(text.c_str(), buf, 5), "");
    std::strcpy(buf, "junk");
    EXPECT_STREQ(utf16_to_utf8_buf(u"", buf, 1), "");
    EXPECT_EQ(utf16_to_utf8_buf(text.c_str(), buf, 6), buf);
}

TEST(Utf16, CodePages)
{
    // The same byte can differ between pages, and in page 932 two bytes, 82 A0, form the single
    // character 3042.
    struct {
        unsigned code_page;
        const char* text;
        std::u16string utf16;
    } const cases[] = {
        {1251, "\xcf\xf0\xe8\xe2\xe5\xf2", u"\x041f\x0440\x0438\x0432\x0435\x0442"},
        {1252, "\x80 caf\xe9", u"\x20ac caf\x00e9"},
        {932, "\x82\xa0" "A", u"\x3042" "A"},
        {65001, "\xe2\x82\xac", u"\x20ac"},
        {37, "\xc1\x81\x4a", u"Aa\x00a2"},       // EBCDIC US
        {1258, "A", u"A"},                        // a page that may hold back its last character
        {1258, "Vi\xea" "t", u"Vi\x00ea" "t"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(to_utf16(c.code_page, c.text)), hex(c.utf16)) << c.code_page;
    EXPECT_EQ(acp_to_utf16("plain"), u"plain");
    EXPECT_EQ(to_utf16(12345, "abc"), u"");  // no such code page
}

TEST(Utf16, HeldBackLastCharacterSurvivesLongTexts)
{
    // Longer than one conversion chunk, so the end of the text arrives after a full buffer.
    const std::string text(5000, 'A');
    EXPECT_EQ(to_utf16(1258, text.c_str()), std::u16string(5000, u'A'));
}

TEST(Utf16, CountedConversionKeepsNullBytes)
{
    // The array has no terminator, so the conversion must rely on the count alone.
    const char text[] = {'a', '\0', 'b'};
    EXPECT_EQ(to_utf16_n(CODE_PAGE_UTF8, text, 3), (std::u16string{u'a', u'\0', u'b'}));
    // A count of 1 stops before "xyz" although the text goes on.
    EXPECT_EQ(to_utf16_n(1252, "\xe9xyz", 1), u"\x00e9");
}

}  // namespace
