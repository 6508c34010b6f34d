/*
 * Checks the formatting helpers on two paths: into a caller's buffer of a given size, and into
 * allocated strings that grow from call to call. The allocating calls take the old pointer and
 * return the one to use next, so the tests carry the result forward and free just the last one.
 * The cases centre on cut text, lengths around 1024 and arguments that point into the string being
 * replaced.
 */
#include "vlkcommon/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vlkcommon/alloc.h"

namespace {

TEST(Format, BoundedCutsAndTerminates)
{
    struct {
        size_t size;
        const char* expected;
        // Characters stored, without the terminator: size 6 leaves room for "abcde" and the zero,
        // so 5 and not the full 6.
        size_t stored;
    } const cases[] = {
        {1, "", 0}, {2, "a", 1}, {6, "abcde", 5}, {7, "abcdef", 6}, {8, "abcdef", 6}, {100, "abcdef", 6},
    };
    for (const auto& c : cases) {
        char buf[100];
        // With 'X' everywhere, a terminator that the comparison finds must have been written by
        // the call.
        std::memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(format_bounded(buf, c.size, "%s%s", "abc", "def"), c.stored) << c.size;
        EXPECT_STREQ(buf, c.expected) << c.size;
    }
}

TEST(Format, AllocHoldsTextsOfAnyLength)
{
    for (size_t len : {size_t{0}, size_t{1023}, size_t{1024}, size_t{5000}}) {
        const std::string text(len, 'x');
        char* s = format_alloc(nullptr, "[%s]", text.c_str());
        EXPECT_EQ(std::string(s), "[" + text + "]") << len;
        vlk_free(s);
    }
}

TEST(Format, AllocMayUseTheOldStringAsArgument)
{
    char* s = vlk_strdup(nullptr, "abc");
    // The old string is also two of the arguments, so it must stay readable until the new text is
    // complete.
    s = format_alloc(s, "%s-%s-%d", s, s, 7);
    EXPECT_STREQ(s, "abc-abc-7");
    vlk_free(s);
}

TEST(Format, EncodingErrorEndsTheFormatting)
{
    // Wide text that the C locale cannot encode makes some C libraries fail the whole call;
    // the formatting must still end with a terminated text.
    const wchar_t wide[] = {L'x', static_cast<wchar_t>(0xE9), 0};
    char* s = format_alloc(nullptr, "a%lsb", wide);
    // One byte per character gives 4 at most: 'a', the two wide characters and 'b'. A failed
    // conversion may leave less.
    EXPECT_LE(std::strlen(s), 4u);
    vlk_free(s);
}

TEST(Format, ConcatAlloc)
{
    char* s = concat_alloc(nullptr, "ab");
    EXPECT_STREQ(s, "ab");
    // A null addition hands back the same pointer, so s still owns the string and can go into the
    // next call.
    char* same = concat_alloc(s, nullptr);
    EXPECT_EQ(same, s);
    s = concat_alloc(s, "cd");
    EXPECT_STREQ(s, "abcd");
    s = concat_alloc(s, s + 2);  // the addition may live inside the string
    EXPECT_STREQ(s, "abcdcd");
    s = concat_format_alloc(s, "-%d-%s", 42, "z");
    EXPECT_STREQ(s, "abcdcd-42-z");
    vlk_free(s);
    s = concat_format_alloc(nullptr, "%s", "only");
    EXPECT_STREQ(s, "only");
    vlk_free(s);
    EXPECT_EQ(concat_alloc(nullptr, nullptr), nullptr);
}

}  // namespace
