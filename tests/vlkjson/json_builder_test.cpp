/*
 * Checks the JSON builder by its exact output text, line feeds and tabs included, and by its
 * bookkeeping of length, capacity, depth and insert position. The text is a complete document
 * after each call: an added array or object brings its closing bracket along, new items go in
 * before the open brackets' ends, and a close moves the insert position past one of them. The
 * fixture sets up a builder before each of its tests and frees it afterwards; a test that makes a
 * further builder frees that one itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "vlkcommon/result_codes.h"
#include "vlkjson/json.h"

namespace {

// Lines joined by single line feeds, each prefixed with its number of tabs.
std::string lines(std::initializer_list<std::pair<int, const char*>> rows)
{
    // The rows {0, "{"} and {1, "x"} give "{", a line feed, a tab and "x", with no line feed at
    // the end.
    std::string out;
    for (const auto& [tabs, rest] : rows) {
        if (!out.empty())
            out += '\n';
        out.append(static_cast<size_t>(tabs), '\t');
        out += rest;
    }
    return out;
}

struct builder_fixture : testing::Test {
    json_builder_t j;
    void SetUp() override { json_builder_init(&j, JSON_INLINE_SIZE); }
    void TearDown() override { json_builder_free(&j); }
    // Copies up to the first zero byte, so it says nothing about `length`; tests compare that with
    // strlen on their own.
    std::string text() const { return std::string(j.text); }
};

using JsonBuilder = builder_fixture;

TEST_F(JsonBuilder, FreshDocumentIsAnOpenEmptyObjectThatCannotBeClosed)
{
    EXPECT_EQ("{}", text());
    EXPECT_EQ(j.inline_buffer, j.text);
    EXPECT_EQ(JSON_INLINE_SIZE, j.capacity);
    // Offset 1 lies between the two braces, where the first item will go. The length of 2 leaves
    // out the terminator, and depth 1 is the top level object itself.
    EXPECT_EQ(1u, j.insert_offset);
    EXPECT_EQ(2u, j.length);
    EXPECT_EQ(1, j.depth);
    EXPECT_EQ(0, j.need_comma);

    // A refused close must leave text, offset and depth as they were, which the lines after it
    // check.
    EXPECT_EQ(FAIL, json_builder_close(&j));
    EXPECT_STREQ("cannot close top level object", json_last_error());
    EXPECT_EQ("{}", text());
    EXPECT_EQ(1u, j.insert_offset);
    EXPECT_EQ(1, j.depth);

    // Still usable after the refused close.
    json_builder_add_string(&j, "a", "b", JSON_OUT_QUOTED);
    EXPECT_EQ("{\n\t\"a\":\"b\"}", text());
}

// A line has as many tabs as the depth at which its item is added: "data" at depth 1 has one, the
// object inside the array two, and its members three.
TEST_F(JsonBuilder, AgentDataLayout)
{
    json_builder_add_string(&j, "request", "agent data", JSON_OUT_QUOTED);
    json_builder_add_array(&j, "data");
    json_builder_add_object(&j, nullptr);
    json_builder_add_string(&j, "host", "H", JSON_OUT_QUOTED);
    json_builder_add_string(&j, "value", "1", JSON_OUT_QUOTED);
    json_builder_add_uint64(&j, "clock", 100);
    // These two closes step over the "}" and then the "]" that are already in the text, so the
    // next member lands behind both, at depth 1 again.
    EXPECT_EQ(SUCCEED, json_builder_close(&j));
    EXPECT_EQ(SUCCEED, json_builder_close(&j));
    json_builder_add_uint64(&j, "clock", 101);

    EXPECT_EQ(lines({{0, "{"},
                     {1, "\"request\":\"agent data\","},
                     {1, "\"data\":["},
                     {2, "{"},
                     {3, "\"host\":\"H\","},
                     {3, "\"value\":\"1\","},
                     {3, "\"clock\":100}],"},
                     {1, "\"clock\":101}"}}),
              text());
    EXPECT_EQ(strlen(j.text), j.length);
    // Depth is back at 1, so a third close would be that of the top level object and is refused.
    EXPECT_EQ(FAIL, json_builder_close(&j));
}

TEST_F(JsonBuilder, TwoValuesAndTheActiveChecksRequest)
{
    // Consecutive objects in an array each start their own line after the comma.
    json_builder_add_array(&j, "data");
    for (const char* key : {"k1", "k2"}) {
        json_builder_add_object(&j, nullptr);
        json_builder_add_string(&j, "key", key, JSON_OUT_QUOTED);
        json_builder_add_uint64(&j, "ns", 5);
        // Closing leaves a comma due, so the second object begins with ",", a line feed and two
        // tabs, and no comma is left behind the last one.
        json_builder_close(&j);
    }
    json_builder_close(&j);
    json_builder_add_uint64(&j, "ns", 7);
    EXPECT_EQ(lines({{0, "{"},
                     {1, "\"data\":["},
                     {2, "{"},
                     {3, "\"key\":\"k1\","},
                     {3, "\"ns\":5},"},
                     {2, "{"},
                     {3, "\"key\":\"k2\","},
                     {3, "\"ns\":5}],"},
                     {1, "\"ns\":7}"}}),
              text());

    // A second builder beside the fixture's; it has its own buffer and must be freed here.
    json_builder_t r;
    json_builder_init(&r, JSON_INLINE_SIZE);
    json_builder_add_string(&r, "request", "active checks", JSON_OUT_QUOTED);
    json_builder_add_string(&r, "host", "H", JSON_OUT_QUOTED);
    json_builder_add_string(&r, "ip", "127.0.0.1", JSON_OUT_QUOTED);
    json_builder_add_uint64(&r, "port", 10051);
    EXPECT_STREQ(lines({{0, "{"},
                        {1, "\"request\":\"active checks\","},
                        {1, "\"host\":\"H\","},
                        {1, "\"ip\":\"127.0.0.1\","},
                        {1, "\"port\":10051}"}})
                     .c_str(),
                 r.text);
    json_builder_free(&r);
}

TEST_F(JsonBuilder, UnnamedScalarsStayOnTheBracketLine)
{
    // An unnamed array still starts a line of its own, unlike the unnamed strings that follow it,
    // which are parted by a bare comma.
    json_builder_add_array(&j, nullptr);
    json_builder_add_string(&j, nullptr, "a", JSON_OUT_QUOTED);
    json_builder_add_string(&j, nullptr, "b", JSON_OUT_QUOTED);
    // The document is complete even while the array is still open.
    EXPECT_EQ("{\n\t[\"a\",\"b\"]}", text());
    json_builder_close(&j);
    json_builder_add_array(&j, "e");
    EXPECT_EQ("{\n\t[\"a\",\"b\"],\n\t\"e\":[]}", text());
}

// A null pointer becomes the word null without quotes in either mode, while an empty string stays
// a quoted empty string. Bare mode leaves out the quotes only: the quote inside a"b is still
// escaped, so the caller must pass text that is valid JSON by itself.
TEST_F(JsonBuilder, NullEmptyBareAndNumbers)
{
    json_builder_add_string(&j, "n", nullptr, JSON_OUT_QUOTED);
    json_builder_add_string(&j, "m", nullptr, JSON_OUT_BARE);
    json_builder_add_string(&j, "e", "", JSON_OUT_QUOTED);
    json_builder_add_string(&j, "b", "-12", JSON_OUT_BARE);
    json_builder_add_string(&j, "x", "a\"b", JSON_OUT_BARE);
    json_builder_add_uint64(&j, "zero", 0);
    // The largest value has 20 digits, which the number formatting must hold without a sign or
    // loss.
    json_builder_add_uint64(&j, "max", UINT64_MAX);
    EXPECT_EQ(lines({{0, "{"},
                     {1, "\"n\":null,"},
                     {1, "\"m\":null,"},
                     {1, "\"e\":\"\","},
                     {1, "\"b\":-12,"},
                     {1, "\"x\":a\\\"b,"},
                     {1, "\"zero\":0,"},
                     {1, "\"max\":18446744073709551615}"}}),
              text());
}

// Runs each string through three places: the name of a string, its value, and the name of an
// array. All must escape alike.
TEST_F(JsonBuilder, EscapesNamesAndValues)
{
    struct escape_case {
        const char* in;
        const char* out;
    };
    const escape_case cases[] = {
        {"\b", "\\b"},
        {"\t", "\\t"},
        {"\n", "\\n"},
        {"\f", "\\f"},
        {"\r", "\\r"},
        {"\"", "\\\""},
        {"/", "\\/"},
        {"\\", "\\\\"},
        {"\x01", "\\u0001"},
        {"\x0b", "\\u000b"},
        {"\x1f", "\\u001f"},
        {"\x7f", "\x7f"},
        {"\x80\xc3\xa9\xff", "\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd"},
        {" a~", " a~"},
        {"C:\\x/y\"z\x1e", "C:\\\\x\\/y\\\"z\\u001e"},
    };
    for (const escape_case& c : cases) {
        json_builder_t b;
        json_builder_init(&b, JSON_INLINE_SIZE);
        json_builder_add_string(&b, c.in, c.in, JSON_OUT_QUOTED);
        json_builder_add_array(&b, c.in);
        const std::string esc = c.out;
        EXPECT_EQ("{\n\t\"" + esc + "\":\"" + esc + "\",\n\t\"" + esc + "\":[]}", std::string(b.text)) << c.out;
        // The length counts the bytes after escaping, so a line feed in the input adds two.
        EXPECT_EQ(strlen(b.text), b.length) << c.out;
        json_builder_free(&b);
    }
}

// A strict reader refuses a whole document for one byte that is not UTF-8, so every name and
// value is made valid on the way in: each maximal invalid subpart becomes one U+FFFD.
TEST_F(JsonBuilder, ReplacesInvalidUtf8InNamesAndValues)
{
// The UTF-8 bytes of U+FFFD. As a string literal it joins its neighbours, so "a" R "b" is five
// bytes.
#define R "\xef\xbf\xbd"
    struct utf8_case {
        const char* in;
        const char* out;
    };
    // A subpart is the longest run that could still begin a valid sequence: e2 82 could, so it
    // gives one replacement, but 80 can never follow e0, so each byte of e0 80 af is replaced
    // alone. Literals are split where a hex digit follows an escape, since "\x80b" would be read
    // as a single escape.
    const utf8_case cases[] = {
        // Valid sequences of every length, and the edges of the valid ranges, pass unchanged.
        {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        // Stray continuation bytes and bytes that never occur.
        {"a\x80" "b", "a" R "b"},
        {"\xbf\xbf", R R},
        {"\xfe\xff\xf5\xf8", R R R R},
        // Overlong forms.
        {"\xc0\xaf", R R},
        {"\xc1\xbf", R R},
        {"\xe0\x80\xaf", R R R},
        {"\xf0\x8f\xbf\xbf", R R R R},
        // Surrogates and code points above U+10FFFF.
        {"\xed\xa0\x80", R R R},
        {"\xed\xbf\xbf", R R R},
        {"\xf4\x90\x80\x80", R R R R},
        // Truncated sequences: what there is of one becomes a single replacement.
        {"\xe2\x82x", R "x"},
        {"\xe2\x82\xc3\xa9", R "\xc3\xa9"},
        {"\xf0\x9f\x98", R},
        {"x\xc3", "x" R},
        {"\xf0\x9f\x98\"", R "\\\""},
        // The example of maximal subparts that Unicode gives.
        {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", "a" R R R "b" R "c" R R "d"},
        // Mixed with escapes: a Latin-1 log line.
        {"caf\xe9\tn\xb0" "1\n", "caf" R "\\tn" R "1\\n"},
    };
#undef R
    for (const utf8_case& c : cases) {
        json_builder_t b;
        json_builder_init(&b, JSON_INLINE_SIZE);
        json_builder_add_string(&b, c.in, c.in, JSON_OUT_QUOTED);
        // The bare, unnamed value shows that replacement does not depend on quotes; it follows the
        // comma on the same line.
        json_builder_add_string(&b, nullptr, c.in, JSON_OUT_BARE);
        const std::string out = c.out;
        EXPECT_EQ("{\n\t\"" + out + "\":\"" + out + "\"," + out + "}", std::string(b.text)) << c.out;
        EXPECT_EQ(strlen(b.text), b.length) << c.out;
        json_builder_free(&b);
    }
}

TEST_F(JsonBuilder, GrowsPastTheInlineBufferByDoubling)
{
    // Build the same text alongside to check that nothing is lost in the moves.
    std::string expected = "{}";
    json_builder_add_array(&j, "data");
    expected.insert(1, "\n\t\"data\":[]");
    // The position before "]}", where the next element goes: the text has 13 characters here, so
    // this is 11.
    size_t at = expected.size() - 2;
    const std::string value(100, 'v');
    bool saw_8192 = false;
    int n = 0;
    // The first element adds 102 characters and each later one 103, so the loop ends after 195
    // elements at a length of 20097.
    while (j.length < 20000) {
        std::string piece = n > 0 ? ",\"" : "\"";
        piece += value;
        piece += '"';
        json_builder_add_string(&j, nullptr, value.c_str(), JSON_OUT_QUOTED);
        expected.insert(at, piece);
        at += piece.size();
        n++;
        ASSERT_EQ(expected, text()) << n;
        // Strictly greater, because the terminator needs a byte beyond the length.
        ASSERT_GT(j.capacity, j.length);
        // The inline buffer must be kept as long as text and terminator fit, and left as soon as
        // they do not.
        if (j.length + 1 <= JSON_INLINE_SIZE) {
            ASSERT_EQ(j.inline_buffer, j.text);
            ASSERT_EQ(JSON_INLINE_SIZE, j.capacity);
        } else {
            ASSERT_NE(j.inline_buffer, j.text);
            ASSERT_TRUE(j.capacity == 8192 || j.capacity == 16384 || j.capacity == 32768) << j.capacity;
            saw_8192 = saw_8192 || j.capacity == 8192;
        }
    }
    // Shows that growth passed through 8192 and did not jump straight to a larger size.
    EXPECT_TRUE(saw_8192);
    EXPECT_EQ(32768u, j.capacity);
    json_builder_close(&j);
    json_builder_add_uint64(&j, "clock", 1);
    // The array is closed, so the new member goes between its "]" and the final "}", which is cut
    // off here and added again at the end.
    EXPECT_EQ(expected.substr(0, expected.size() - 1) + ",\n\t\"clock\":1}", text());
}

TEST(JsonBuilderInit, LargeInitialSizeStartsOnTheHeap)
{
    json_builder_t j;
    json_builder_init(&j, 10000);
    EXPECT_NE(j.inline_buffer, j.text);
    EXPECT_EQ(10000u, j.capacity);
    EXPECT_STREQ("{}", j.text);
    json_builder_free(&j);
    // After the free the same structure can be set up again, as happens next.
    EXPECT_EQ(nullptr, j.text);

    // A document exactly filling the inline buffer (4095 characters) stays inline.
    json_builder_init(&j, JSON_INLINE_SIZE);
    // The frame around the value takes 9 characters, so the value has 4086 and the whole document
    // 4095, plus the terminator.
    const std::string value(JSON_INLINE_SIZE - 1 - strlen("{\n\t\"\":\"\"}"), 'x');
    json_builder_add_string(&j, "", value.c_str(), JSON_OUT_QUOTED);
    EXPECT_EQ(JSON_INLINE_SIZE - 1, j.length);
    EXPECT_EQ(j.inline_buffer, j.text);
    // Adds ",null", five characters more than the inline buffer can hold, which forces the move to
    // the heap.
    json_builder_add_string(&j, nullptr, nullptr, JSON_OUT_BARE);
    EXPECT_NE(j.inline_buffer, j.text);
    EXPECT_EQ(8192u, j.capacity);
    // The text written inline must have been carried over whole.
    EXPECT_EQ("{\n\t\"\":\"" + value + "\",null}", std::string(j.text));
    json_builder_free(&j);
}

}  // namespace
