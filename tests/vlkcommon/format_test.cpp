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
        size_t stored;
    } const cases[] = {
        {1, "", 0}, {2, "a", 1}, {6, "abcde", 5}, {7, "abcdef", 6}, {8, "abcdef", 6}, {100, "abcdef", 6},
    };
    for (const auto& c : cases) {
        char buf[100];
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
    EXPECT_LE(std::strlen(s), 4u);
    vlk_free(s);

    char* buf = nullptr;
    size_t alloc = 0;
    size_t offset = 0;
    format_append(&buf, &alloc, &offset, "a%lsb", wide);
    EXPECT_EQ(offset, std::strlen(buf));
    vlk_free(buf);
}

TEST(Format, ConcatAlloc)
{
    char* s = concat_alloc(nullptr, "ab");
    EXPECT_STREQ(s, "ab");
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

struct growing_buffer {
    char* buf = nullptr;
    size_t alloc = 0;
    size_t offset = 0;

    explicit growing_buffer(size_t size)
    {
        alloc = size;
        buf = static_cast<char*>(vlk_malloc(nullptr, size));
        buf[0] = '\0';
    }
    ~growing_buffer() { vlk_free(buf); }
};

TEST(Format, AppendGrowsWhenTheTextFillsTheFreeSpace)
{
    // Free space of 8 bytes after "ab": a text of 6 leaves room to spare, a text of 7 (free
    // space minus one) exactly fills it and makes the buffer grow once.
    struct {
        const char* text;
        size_t alloc_after;
    } const cases[] = {
        {"", 10}, {"123456", 10}, {"1234567", 20}, {"1234567890123456", 20}, {"12345678901234567", 40},
    };
    for (const auto& c : cases) {
        growing_buffer g(10);
        format_append(&g.buf, &g.alloc, &g.offset, "%s", "ab");
        format_append(&g.buf, &g.alloc, &g.offset, "%s", c.text);
        EXPECT_EQ(g.alloc, c.alloc_after) << c.text;
        EXPECT_EQ(g.offset, 2 + std::strlen(c.text)) << c.text;
        EXPECT_EQ(std::string(g.buf), std::string("ab") + c.text);
    }
}

TEST(Format, AppendStartsAnEmptyBuffer)
{
    char* buf = nullptr;
    size_t alloc = 0;
    size_t offset = 0;
    for (int i = 0; i < 100; i++)
        format_append(&buf, &alloc, &offset, "%d,", i % 10);
    append_grow(&buf, &alloc, &offset, "end");
    EXPECT_EQ(offset, 203u);
    EXPECT_EQ(std::strlen(buf), offset);
    EXPECT_GT(alloc, offset);
    vlk_free(buf);
}

TEST(Format, AppendNGrowDoublesOnceAndStopsAtTheTerminator)
{
    struct {
        const char* src;
        size_t n;
        const char* expected;
        size_t alloc_after;
    } const cases[] = {
        {"abcdef", 3, "xyabc", 8},
        {"abcde", 5, "xyabcde", 8},
        {"abcdef", 6, "xyabcdef", 16},  // 2 + 6 does not fit 8 bytes with the terminator
        {"abc", 100, "xyabc", 8},
        {"abcdefghijklmnopqrstuvwxyz0123", 30, "xyabcdefghijklmnopqrstuvwxyz0123", 64},
        {"", 5, "xy", 8},
    };
    for (const auto& c : cases) {
        growing_buffer g(8);
        append_grow(&g.buf, &g.alloc, &g.offset, "xy");
        append_n_grow(&g.buf, &g.alloc, &g.offset, c.src, c.n);
        EXPECT_STREQ(g.buf, c.expected) << c.src;
        EXPECT_EQ(g.offset, std::strlen(c.expected)) << c.src;
        EXPECT_EQ(g.alloc, c.alloc_after) << c.src;
    }
}

}  // namespace
