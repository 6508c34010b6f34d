#include <gtest/gtest.h>

#include <string>

#include "vlkcommon/charset.h"
#include "vlkcommon/utf16.h"

namespace {

using namespace std::string_literals;

// Every page the character-set reader converts must convert in to_utf16 as well: a page
// named wrongly for iconv would come out empty.
TEST(Utf16Posix, EveryConvertedCodePageConverts)
{
    for (const auto& row : encoding_table()) {
        const unsigned cp = row.code_page;
        if (!code_page_converts(cp))
            continue;
        const std::string sample = cp == 1200    ? "A\0"s
                                   : cp == 1201  ? "\0A"s
                                   : cp == 12000 ? "A\0\0\0"s
                                   : cp == 12001 ? "\0\0\0A"s
                                                 : "A"s;
        // One character, whatever it is: EBCDIC pages do not keep 0x41 as A.
        EXPECT_EQ(to_utf16_n(cp, sample.data(), sample.size()).size(), 1u) << cp;
    }
}

// Wine has no table for the 20xxx EBCDIC pages, so this one is checked here only.
TEST(Utf16Posix, EbcdicGerman)
{
    EXPECT_EQ(to_utf16(20273, "\xc1\x81\x4a"), u"Aa\x00c4");  // 4A is not the US cent sign
}

TEST(Utf16Posix, InvalidAndUnknownInput)
{
    constexpr char16_t R = 0xfffd;
    EXPECT_EQ(to_utf16(932, "A\x82"), (std::u16string{u'A', R}));  // cut off at the end
    EXPECT_EQ(to_utf16(20127, "a\xff" "b"), (std::u16string{u'a', R, u'b'}));
    EXPECT_EQ(to_utf16(20838, "A"), u"");  // in the encoding table, but no iconv counterpart
    EXPECT_EQ(platform_to_utf16(1251, "\xcf", 1), u"\x041f");
}

}  // namespace
