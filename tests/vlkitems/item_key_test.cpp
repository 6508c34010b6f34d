/*
 * Checks how an item key is taken apart and how its parameters are put into a command template.
 * split_item_key cuts a key into a name and the raw text between the brackets, count_key_params
 * and get_key_param read that text, and expand_user_params replaces $0, $1 and so on from it.
 * Success codes differ: the splitter returns 1 or 2 and the counter a number above 0, with 0 for a
 * malformed text, while get_key_param returns 0 for success and 1 for failure. The tables drive
 * most tests, and the expansion tests also share a setting in the item context.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/item_context_edit.h"
#include "vlkcommon/result_codes.h"
#include "vlkitems/item_context.h"
#include "vlkitems/item_key.h"

namespace {

// A row with rc 0 has null name and params, because the output buffers are compared only after a
// successful split.
struct split_case {
    const char* key;
    int rc;
    const char* name;
    const char* params;
};

TEST(SplitItemKey, NamesAndBrackets)
{
    // The closing bracket must be the last character, so "key[a]b]" gives the parameter text "a]b"
    // while "key[a]x" is refused. Empty brackets still return 2, which tells them apart from a key
    // without brackets.
    const split_case cases[] = {
        {"key", 1, "key", ""},
        {"key[]", 2, "key", ""},
        {"key[a]b]", 2, "key", "a]b"},
        {"a-b.c_D9[x, y]", 2, "a-b.c_D9", "x, y"},
        {"key[[a],\"b\"]", 2, "key", "[a],\"b\""},
        {"key[", 0, nullptr, nullptr},
        {"key[a", 0, nullptr, nullptr},
        {"key [a]", 0, nullptr, nullptr},
        {"key[a]x", 0, nullptr, nullptr},
        {"key]", 0, nullptr, nullptr},
        {"", 0, nullptr, nullptr},
        {"[a]", 0, nullptr, nullptr},
        {"k\xc3\xa9y", 0, nullptr, nullptr},
        {"key\n", 0, nullptr, nullptr},
    };
    for (const split_case& c : cases) {
        // The buffers start with junk, so a row that expects "" proves that the splitter wrote the
        // terminator itself.
        char name[MAX_ITEM_KEY_LEN] = "junk";
        char params[MAX_PARAM_LEN] = "junk";
        EXPECT_EQ(c.rc, split_item_key(c.key, name, sizeof(name), params, sizeof(params))) << c.key;
        // Null buffers of size 0 ask for the verdict alone, which has to match the one given with
        // real buffers.
        EXPECT_EQ(c.rc, split_item_key(c.key, nullptr, 0, nullptr, 0)) << c.key;
        if (c.rc != 0) {
            EXPECT_STREQ(c.name, name) << c.key;
            EXPECT_STREQ(c.params, params) << c.key;
        }
    }
}

TEST(SplitItemKey, LengthsMustFitTheBuffers)
{
    char name[MAX_ITEM_KEY_LEN];
    char params[MAX_PARAM_LEN];
    // One character less than the buffer size leaves room for the terminator; the key with one
    // more character is refused, not cut.
    std::string longest(MAX_ITEM_KEY_LEN - 1, 'k');
    EXPECT_EQ(1, split_item_key(longest.c_str(), name, sizeof(name), params, sizeof(params)));
    EXPECT_EQ(longest, name);
    std::string too_long(MAX_ITEM_KEY_LEN, 'k');
    EXPECT_EQ(0, split_item_key(too_long.c_str(), name, sizeof(name), params, sizeof(params)));

    std::string key = "k[" + std::string(MAX_PARAM_LEN - 1, 'p') + "]";
    EXPECT_EQ(2, split_item_key(key.c_str(), name, sizeof(name), params, sizeof(params)));
    EXPECT_EQ(MAX_PARAM_LEN - 1, std::strlen(params));
    key = "k[" + std::string(MAX_PARAM_LEN, 'p') + "]";
    EXPECT_EQ(0, split_item_key(key.c_str(), name, sizeof(name), params, sizeof(params)));
    // Only the name is wanted: the parameter length does not matter then.
    EXPECT_EQ(2, split_item_key(key.c_str(), name, sizeof(name), nullptr, 0));
}

struct params_case {
    const char* text;
    int count;
    std::vector<const char*> params; // empty: the first parameter cannot be extracted
};

TEST(KeyParams, CountAndExtract)
{
    // Spaces before a parameter are dropped, but those after an unquoted one belong to it: " a , b
    // " gives "a " and "b ". Brackets around an array are removed once, and quotes of its elements
    // stay, so [a, "b,c" ,d] gives a,"b,c",d. A bracket or quote in the middle of an unquoted
    // parameter is plain text, hence a[b,c splits into two.
    const params_case cases[] = {
        {"", 1, {""}},
        {"a,b", 2, {"a", "b"}},
        {" a , b ", 2, {"a ", "b "}},
        {"\"a,b\",c", 2, {"a,b", "c"}},
        {"\"a\\\"b\"", 1, {"a\"b"}},
        {"[a,b],c", 2, {"a,b", "c"}},
        {"[[a],b]", 1, {"[a],b"}},
        {"[a, \"b,c\" ,d]", 1, {"a,\"b,c\",d"}},
        {"\"a\" ,b", 2, {"a", "b"}},
        {",,", 3, {"", "", ""}},
        {"a]", 1, {"a]"}},
        {"],b", 2, {"]", "b"}},
        {"a\"b", 1, {"a\"b"}},
        {"a,", 2, {"a", ""}},
        {"a[b,c", 2, {"a[b", "c"}},
        {" [ x , [y] ] , \"z\" ", 2, {"x ,[y]", "z"}},
        {"\"a\\b\"", 1, {"a\\b"}},
        {"\"a\"b", 0, {}},
        {"[a,b] x", 0, {}},
        {"\"abc", 0, {}},
        {"[a", 0, {}},
        {"[[a]", 0, {}},
        {"[\"a\"x]", 0, {}},
        {"\"a\"]", 0, {}},
        {"[a]]", 0, {}},
    };
    for (const params_case& c : cases) {
        EXPECT_EQ(c.count, count_key_params(c.text)) << c.text;
        char buf[MAX_PARAM_LEN];
        if (c.params.empty()) {
            EXPECT_EQ(1, get_key_param(c.text, 1, buf, sizeof(buf))) << c.text;
            continue;
        }
        for (size_t i = 0; i < c.params.size(); i++) {
            EXPECT_EQ(0, get_key_param(c.text, static_cast<int>(i + 1), buf, sizeof(buf))) << c.text << " #" << i + 1;
            EXPECT_STREQ(c.params[i], buf) << c.text << " #" << i + 1;
        }
        // Asking for one parameter past the last must fail and also empty the buffer, so old text
        // cannot pass for a value.
        std::strcpy(buf, "junk");
        EXPECT_EQ(1, get_key_param(c.text, static_cast<int>(c.params.size() + 1), buf, sizeof(buf))) << c.text;
        EXPECT_STREQ("", buf) << c.text;
    }
}

TEST(KeyParams, ExtractionStopsAtTheWantedParameter)
{
    char buf[16];
    // The broken quote behind the first parameter is never reached.
    EXPECT_EQ(0, count_key_params("a,\"b"));
    EXPECT_EQ(0, get_key_param("a,\"b", 1, buf, sizeof(buf)));
    EXPECT_STREQ("a", buf);
    EXPECT_EQ(1, get_key_param("a,\"b", 2, buf, sizeof(buf)));

    // An escaped quote inside a quoted array element counts, but cannot be extracted.
    EXPECT_EQ(1, count_key_params("[a,\"b\\\"c\"]"));
    EXPECT_EQ(1, get_key_param("[a,\"b\\\"c\"]", 1, buf, sizeof(buf)));
}

TEST(KeyParams, BufferLimits)
{
    char buf[8];
    EXPECT_EQ(0, get_key_param("x,abcdefg", 2, buf, 8)); // exactly size - 1 characters
    EXPECT_STREQ("abcdefg", buf);
    EXPECT_EQ(1, get_key_param("x,abcdefgh", 2, buf, 8));
    // The comma counts too: "abc,defg" is 8 characters and needs 9 bytes, while "abc,def" just
    // fits into 8.
    EXPECT_EQ(1, get_key_param("[abc,defg]", 1, buf, 8)); // 8 characters of array value
    EXPECT_EQ(0, get_key_param("[abc,def]", 1, buf, 8));
    EXPECT_STREQ("abc,def", buf);
    // Size 0 has no room even for the terminator, whereas size 1 can hold an empty parameter but
    // not "a".
    EXPECT_EQ(1, get_key_param("a", 1, buf, 0));
    EXPECT_EQ(0, get_key_param("", 1, buf, 1));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(1, get_key_param("a", 1, buf, 1));

    EXPECT_EQ(0, count_key_params(nullptr));
    EXPECT_EQ(1, get_key_param(nullptr, 1, buf, sizeof(buf)));
    // Parameter numbers start at 1, so 0 is refused.
    EXPECT_EQ(1, get_key_param("a", 0, buf, sizeof(buf)));
}

class ExpandUserParams : public ::testing::Test {
protected:
    // The setting outlives a single test, so it is put back to 0, the value with which special
    // characters are refused.
    void TearDown() override { edit_item_context([&](item_context_t& ctx) { ctx.unsafe_user_parameters = 0; }); }
};

struct expand_case {
    const char* tmpl;
    const char* params;
    int unsafe;
    int rc;
    const char* out;
};

TEST_F(ExpandUserParams, Substitutions)
{
    // Inserted text is not scanned again: "run $0!" becomes "run run $0!!" with the inner $0
    // intact. "$$" turns into one "$" and uses up both characters, so "$$1" gives "$1" and not the
    // parameter. Missing and empty parameters expand to nothing. Only a parameter that the
    // template uses is checked, which lets "cat $2" pass with "a;b,ok", and the template's own
    // special characters are not checked.
    const expand_case cases[] = {
        {"echo $1 $2 $$ $x $", "a,b", 0, SUCCEED, "echo a b $ $x $"},
        {"$0", "a", 0, SUCCEED, "$0"},
        {"run $0!", "a", 0, SUCCEED, "run run $0!!"},
        {"$1$2$3$9", "a,,c", 0, SUCCEED, "ac"},
        {"$$1", "a", 0, SUCCEED, "$1"},
        {"$10", "a", 0, SUCCEED, "a0"},
        {"plain", nullptr, 0, SUCCEED, "plain"},
        {"x$1y", nullptr, 0, SUCCEED, "xy"},
        {"cat $1", "a;b", 0, FAIL, nullptr},
        {"cat $1", "a;b", 1, SUCCEED, "cat a;b"},
        {"cat $1", "C:\\", 0, FAIL, nullptr},
        {"cat $2", "a;b,ok", 0, SUCCEED, "cat ok"},
        {"cat $1", "a;b", 2, FAIL, nullptr}, // only exactly 1 turns the check off
        {"cat; $0", "", 0, SUCCEED, "cat; cat; $0"},
    };
    for (const expand_case& c : cases) {
        edit_item_context([&](item_context_t& ctx) { ctx.unsafe_user_parameters = c.unsafe; });
        char out[MAX_ITEM_KEY_LEN];
        char err[256] = "";
        EXPECT_EQ(c.rc, expand_user_params(c.tmpl, c.params, out, sizeof(out), err, sizeof(err))) << c.tmpl;
        if (c.rc == SUCCEED) {
            EXPECT_STREQ(c.out, out) << c.tmpl;
        } else {
            EXPECT_STREQ("Special characters '\\'\"`*?[]{}~$!&;()<>|#@' are not allowed in the parameters", err)
                << c.tmpl;
        }
    }
}

TEST_F(ExpandUserParams, EverySpecialCharacterIsRefused)
{
    char out[64];
    char err[128];
    for (const char* p = SPECIAL_PARAM_CHARS; *p != '\0'; p++) {
        // Quoted, so that the character is the parameter's value whatever it is; a lone
        // backslash would escape the closing quote, so it goes unquoted.
        std::string params = *p == '\\' ? "\\" : *p == '"' ? "\"\\\"\"" : std::string("\"") + *p + "\"";
        EXPECT_EQ(FAIL, expand_user_params("x $1", params.c_str(), out, sizeof(out), err, sizeof(err))) << *p;
    }
    // The loop alone would still pass if the list lost a character, so its length is fixed here as
    // well.
    EXPECT_EQ(22u, std::strlen(SPECIAL_PARAM_CHARS));
}

TEST_F(ExpandUserParams, OutputAndTemplateLimits)
{
    char out[8];
    // Output that does not fit is cut, not refused: 7 characters of "echo abcdef" remain beside
    // the terminator. A null error buffer of size 0 is accepted.
    EXPECT_EQ(SUCCEED, expand_user_params("echo $1", "abcdef", out, sizeof(out), nullptr, 0));
    EXPECT_STREQ("echo ab", out);
    EXPECT_EQ(SUCCEED, expand_user_params(nullptr, nullptr, out, sizeof(out), nullptr, 0));
    EXPECT_STREQ("", out);

    // The template counts with its first 2047 characters only, also for $0.
    std::vector<char> big(2 * MAX_ITEM_KEY_LEN);
    std::string tmpl = "$0" + std::string(MAX_ITEM_KEY_LEN, 'a');
    EXPECT_EQ(SUCCEED, expand_user_params(tmpl.c_str(), "", big.data(), big.size(), nullptr, 0));
    // The cut template is $0 and 2045 letters. Its $0 is replaced by those 2047 characters and the
    // 2045 letters follow, so 4092 characters are expected, which fit into big without a second
    // cut.
    std::string expected = tmpl.substr(0, MAX_ITEM_KEY_LEN - 1);
    expected = expected + expected.substr(2);
    EXPECT_EQ(expected, big.data());
}

} // namespace
