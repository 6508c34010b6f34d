/*
 * Checks the JSON reader from opening a text to reading single values. json_cursor_open takes a
 * writable buffer, strips the blanks between tokens and leaves a cursor on the outer brackets;
 * lookups, walks and nested cursors then work with pointers into that text, so it has to outlive
 * them. json_read_value and json_cursor_enter also work directly on constant text. Failures come
 * back as FAIL or nullptr with a message in json_last_error, which a later failure replaces, so
 * each message is compared before another failing call is made. One test feeds the output of the
 * JSON builder back through the reader.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vlkcommon/result_codes.h"
#include "vlkjson/json.h"

namespace {

// A writable copy of a text, as the parser needs.
struct text_copy {
    // Cursors opened on data() point into buf, so a text_copy has to stay alive and unchanged in
    // size for as long as its cursors are used.
    std::vector<char> buf;
    // A vector built from a string's range has no terminator, so it is added here; strlen and the
    // parser's scan would otherwise run past the end.
    explicit text_copy(const std::string& s) : buf(s.begin(), s.end()) { buf.push_back('\0'); }
    char* data() { return buf.data(); }
};

// Expected message for a refused open. The caller passes the text as the error shows it, without
// leading blanks and already compacted, not as it was given.
std::string open_error(const std::string& shown)
{
    return "Can't open JSON object \"" + shown + "\"";
}

TEST(JsonCursorOpen, RemovesWhiteSpaceOutsideStringsOnly)
{
    // Two strings here are hard to delimit. In "a \" b" the middle quotation mark is escaped and
    // the blanks around it must stay; in "x\\" the backslash is itself escaped, so the mark after
    // it does close the string. Looking only at the character before a quotation mark would get
    // the second one wrong.
    text_copy t(" \r\n\t{ \"na me\" :\t\"a \\\" b\" ,\r\n \"n\" : [ 1 , { } ] , \"x\\\\\" : \"y\" }\n");
    json_cursor_t c;
    ASSERT_EQ(SUCCEED, json_cursor_open(t.data(), &c));
    EXPECT_STREQ("{\"na me\":\"a \\\" b\",\"n\":[1,{}],\"x\\\\\":\"y\"}", c.start);
    // The end of a cursor is the closing bracket itself, not the position after it.
    EXPECT_EQ(c.start + strlen(c.start) - 1, c.end);

    char buf[64];
    ASSERT_EQ(SUCCEED, json_cursor_value_by_name(&c, "na me", buf, sizeof(buf)));
    EXPECT_STREQ("a \" b", buf);
    // Names are passed in decoded form: the document holds x and two backslashes, the name looked
    // up is x and one.
    ASSERT_EQ(SUCCEED, json_cursor_value_by_name(&c, "x\\", buf, sizeof(buf)));
    EXPECT_STREQ("y", buf);
}

TEST(JsonCursorOpen, RefusesWhatIsNotOneWholeObject)
{
    struct open_case {
        const char* text;
        const char* shown;  // the error shows the (compacted) text from the first non-blank
    };
    // Only one complete object passes. Arrays, leading or trailing text, a second object, a wrong
    // closing bracket and an unfinished string are all refused. Blanks are gone from the message
    // even for a refused text: {"a":1} } is shown as {"a":1}}.
    const open_case cases[] = {
        {"", ""},
        {"  \n", ""},
        {"[1,2]", "[1,2]"},
        {" x{}", "x{}"},
        {"{} ", nullptr},  // trailing blanks are removed and allowed
        {"{}x", "{}x"},
        {"{}{}", "{}{}"},
        {"{\"a\":1} }", "{\"a\":1}}"},
        {"{\"a\":[1}", "{\"a\":[1}"},
        {"{\"a\":[1]", "{\"a\":[1]"},
        {"{\"a\":1]", "{\"a\":1]"},
        {"{\"a}", "{\"a}"},
        {"{\"a\\\"}", "{\"a\\\"}"},
        {"{\"a\\", "{\"a\\"},
        {"{ \"a\" : 1 ", "{\"a\":1"},
    };
    for (const open_case& k : cases) {
        text_copy t(k.text);
        json_cursor_t c;
        // Preset to a non-null pointer, so that the checks for nullptr below prove that a failed
        // open clears both ends.
        c.start = c.end = "junk";
        if (k.shown == nullptr) {
            EXPECT_EQ(SUCCEED, json_cursor_open(t.data(), &c)) << k.text;
            continue;
        }
        EXPECT_EQ(FAIL, json_cursor_open(t.data(), &c)) << k.text;
        EXPECT_EQ(open_error(k.shown), json_last_error()) << k.text;
        EXPECT_EQ(nullptr, c.start);
        EXPECT_EQ(nullptr, c.end);
    }

    // The error shows at most 64 characters of the text.
    const std::string long_text = "[" + std::string(100, '7') + "]";
    text_copy t(long_text);
    json_cursor_t c;
    EXPECT_EQ(FAIL, json_cursor_open(t.data(), &c));
    // The text is 102 characters long, so the message keeps the bracket and the first 63 sevens.
    EXPECT_EQ(open_error(long_text.substr(0, 64)), json_last_error());
}

TEST(JsonCursor, NextElementWalksTopLevelElementsOnly)
{
    // The string in "mix" holds commas, a closing bracket and an escaped quotation mark, and the
    // containers after it hold commas of their own. None of these may be taken for a separator, so
    // exactly five elements are expected.
    text_copy t("{\"e\":[],\"two\":[1,2],\"mix\":[\"a,]\\\",b\",{\"x\":[1,2]},[3,[4]],-5,null]}");
    json_cursor_t c, arr;
    ASSERT_EQ(SUCCEED, json_cursor_open(t.data(), &c));

    ASSERT_EQ(SUCCEED, json_cursor_enter_by_name(&c, "e", &arr));
    // An empty array gives nullptr on the very first call, so a loop needs no separate check for
    // emptiness.
    EXPECT_EQ(nullptr, json_cursor_next_element(&arr, nullptr));

    ASSERT_EQ(SUCCEED, json_cursor_enter_by_name(&c, "two", &arr));
    // Passing nullptr starts the walk; passing back the pointer just returned moves to the next
    // element.
    const char* p = json_cursor_next_element(&arr, nullptr);
    ASSERT_NE(nullptr, p);
    // Positions are those of the first character of a value: in [1,2] the elements are at offsets
    // 1 and 3, with the comma skipped.
    EXPECT_EQ(arr.start + 1, p);
    EXPECT_EQ('1', *p);
    p = json_cursor_next_element(&arr, p);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(arr.start + 3, p);
    EXPECT_EQ(nullptr, json_cursor_next_element(&arr, p));

    ASSERT_EQ(SUCCEED, json_cursor_enter_by_name(&c, "mix", &arr));
    std::vector<int> kinds;
    for (p = json_cursor_next_element(&arr, nullptr); p != nullptr; p = json_cursor_next_element(&arr, p))
        kinds.push_back(json_value_kind(p));
    EXPECT_EQ((std::vector<int>{JSON_KIND_STRING, JSON_KIND_OBJECT, JSON_KIND_ARRAY, JSON_KIND_INTEGER,
                                JSON_KIND_NULL}),
              kinds);

    // Positions outside the container give nothing.
    EXPECT_EQ(nullptr, json_cursor_next_element(&arr, arr.end + 1));
}

TEST(JsonReadValue, StringsWithEscapes)
{
    struct read_case {
        const char* text;
        const char* value;
        size_t rest;  // characters of text after the value
    };
    const read_case cases[] = {
        {"\"abc\"", "abc", 0},
        {"\"\"x", "", 1},
        {"\"\\\"\\/\\\\\",", "\"/\\", 1},
        {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t", 0},
        // \u escapes are decoded to UTF-8, digits in either case, surrogate pairs included.
        {"\"\\u00e9\\u00E9\\u12aB\"", "\xc3\xa9\xc3\xa9\xe1\x8a\xab", 0},
        {"\"\\u0041\\u0022\"}", "A\"", 1},
        {"\"\\u2028\"", "\xe2\x80\xa8", 0},
        {"\"\\u007f\\u0080\\u07FF\\u0800\\uffff\"", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", 0},
        {"\"\\ud83d\\ude00 \\uD834\\uDD1E\\udbff\\udfff\"", "\xf0\x9f\x98\x80 \xf0\x9d\x84\x9e\xf4\x8f\xbf\xbf", 0},
        {"\"\xc3\xa9\x7f\"", "\xc3\xa9\x7f", 0},
    };
    for (const read_case& k : cases) {
        // The buffer and the flag start with values no case expects, so a result that was never
        // written shows up.
        char buf[32] = "junk";
        int is_null = 7;
        // Anything printed while reading is swallowed and not checked here. The capture ends
        // before the first ASSERT, because leaving the test with it still open would upset the
        // next capture.
        testing::internal::CaptureStderr();
        const char* end = json_read_value(k.text, buf, sizeof(buf), &is_null);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(nullptr, end) << k.text;
        EXPECT_STREQ(k.value, buf) << k.text;
        // The returned pointer is just past the value: for ""x the text has three characters, one
        // is left over, so the end is at offset 2.
        EXPECT_EQ(k.text + strlen(k.text) - k.rest, end) << k.text;
        EXPECT_EQ(0, is_null) << k.text;
    }
}

// A \u escape that does not stand for a character fails the read like an unterminated string.
TEST(JsonReadValue, InvalidUnicodeEscapesFail)
{
    // Half of a surrogate pair is refused wherever it turns up: before the closing mark, before an
    // ordinary character, before another kind of escape, or in the wrong order.
    const char* cases[] = {
        "\"a\\u00\"",              // fewer than four digits
        "\"a\\u00zz\"",            // not hexadecimal
        "\"\\u12G4\"",
        "\"\\u+123\"",
        "\"\\ud83d\"",             // high half alone
        "\"\\ud83dx\"",
        "\"\\ud83d\\u0041\"",      // high half followed by no low half
        "\"\\ud83d\\ud83d\"",
        "\"\\ud83d\\n\"",
        "\"\\ude00\"",             // low half alone
        "\"\\ude00\\ud83d\"",      // reversed pair
        "\"\\u0000\"",             // a terminated text cannot hold it
        "\"ok\\ud83d\\ude0",       // the text ends inside the low half
    };
    for (const char* text : cases) {
        char buf[32];
        EXPECT_EQ(nullptr, json_read_value(text, buf, sizeof(buf), nullptr)) << text;
    }

    text_copy t("{\"response\":\"success\\udc00\",\"info\":\"x\"}");
    json_cursor_t c;
    // Opening succeeds although one value holds a lone low half: escapes are not decoded until a
    // value is read. The bad value therefore fails alone, and "info" can still be read afterwards.
    ASSERT_EQ(SUCCEED, json_cursor_open(t.data(), &c));
    char buf[32];
    EXPECT_EQ(FAIL, json_cursor_value_by_name(&c, "response", buf, sizeof(buf)));
    // The message quotes the text from the offending escape onwards, not from the start of the
    // value.
    EXPECT_STREQ("Invalid escape in JSON string \"\\udc00\",\"info\":\"x\"}\"", json_last_error());
    EXPECT_EQ(SUCCEED, json_cursor_value_by_name(&c, "info", buf, sizeof(buf)));
}

TEST(JsonReadValue, UnknownEscapeIsDroppedAndReported)
{
    char buf[16];
    testing::internal::CaptureStderr();
    // Both the backslash and the letter after it are dropped, so a\qb is read as ab and the call
    // still succeeds.
    const char* end = json_read_value("\"a\\qb\"", buf, sizeof(buf), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, end);
    EXPECT_EQ('\0', *end);
    EXPECT_STREQ("ab", buf);
    // The report is matched in pieces because what stands before and between them, such as the
    // file name and line number, is not fixed.
    EXPECT_NE(std::string::npos, err.find("]: ERROR [file:")) << err;
    EXPECT_NE(std::string::npos, err.find(",line:")) << err;
    EXPECT_NE(std::string::npos, err.find("] Something impossible has just happened.\n")) << err;
}

TEST(JsonReadValue, CutValuesEndAtTheirRealEnd)
{
    // Room for three characters and the terminator. The value decodes to ab"A\ef, of which ab" is
    // kept, yet reading goes on to the real closing mark, so the caller can continue at the comma.
    char buf[4] = "xyz";
    const char* text = "\"ab\\\"\\u0041\\\\ef\",\"g\"";
    const char* end = json_read_value(text, buf, sizeof(buf), nullptr);
    EXPECT_STREQ("ab\"", buf);
    EXPECT_EQ(std::string(",\"g\""), end);

    const char* num = "-1234567,";
    // Numbers are cut the same way: -12 is stored and the remaining digits are skipped.
    end = json_read_value(num, buf, sizeof(buf), nullptr);
    EXPECT_STREQ("-12", buf);
    EXPECT_EQ(std::string(","), end);

    // Characters are kept whole: a cut never splits one, and nothing after it is kept.
    struct cut_case {
        const char* text;
        const char* value;
    };
    // Each buffer has three usable bytes. After ab only one is left, too few for the two bytes of
    // the accented letter, and the c behind it is dropped as well although it would fit. After a
    // single a the letter fits exactly, while a four-byte character does not.
    const cut_case cuts[] = {
        {"\"ab\\u00e9c\"", "ab"},
        {"\"ab\xc3\xa9" "c\"", "ab"},
        {"\"a\xc3\xa9" "c\"", "a\xc3\xa9"},
        {"\"a\\ud83d\\ude00\"", "a"},
        {"\"a\xf0\x9f\x98\x80\"", "a"},
    };
    for (const cut_case& k : cuts) {
        char small[4] = "xyz";
        ASSERT_NE(nullptr, json_read_value(k.text, small, sizeof(small), nullptr)) << k.text;
        EXPECT_STREQ(k.value, small) << k.text;
    }

    // A one-byte buffer takes only the terminator.
    char one[1] = {'x'};
    EXPECT_NE(nullptr, json_read_value("\"abc\"", one, sizeof(one), nullptr));
    EXPECT_EQ('\0', one[0]);
}

TEST(JsonReadValue, IntegersNullsAndOtherKinds)
{
    char buf[32];
    int is_null = 7;
    // Reading stops at the first character that is neither a digit nor a minus sign, so the
    // fraction is left unread and the call still succeeds.
    const char* end = json_read_value("12.5", buf, sizeof(buf), &is_null);
    EXPECT_STREQ("12", buf);
    EXPECT_EQ('.', *end);
    EXPECT_EQ(0, is_null);

    // The characters are collected without checking that they form a number; a caller that needs
    // one has to convert and check the text itself.
    end = json_read_value("-3-4}", buf, sizeof(buf), &is_null);
    EXPECT_STREQ("-3-4", buf);
    EXPECT_EQ('}', *end);

    // Old content makes it visible that null writes an empty string; only the flag tells it apart
    // from a real empty string.
    strcpy(buf, "junk");
    end = json_read_value("null,", buf, sizeof(buf), &is_null);
    EXPECT_STREQ("", buf);
    EXPECT_EQ(1, is_null);
    EXPECT_EQ(',', *end);

    // Strings that end before their closing quotation mark; nothing is read past the terminator.
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, json_read_value("\"abc", buf, sizeof(buf), nullptr));
    EXPECT_EQ(nullptr, json_read_value("\"abc\\", buf, sizeof(buf), nullptr));
    EXPECT_EQ(nullptr, json_read_value("\"a\\u00", buf, sizeof(buf), nullptr));
    EXPECT_EQ(nullptr, json_read_value("\"a\\u", buf, sizeof(buf), nullptr));
    testing::internal::GetCapturedStderr();
    // Containers are not values for this function; they are entered with a cursor instead.
    EXPECT_EQ(nullptr, json_read_value("{\"a\":1}", buf, sizeof(buf), nullptr));
    EXPECT_EQ(nullptr, json_read_value("[1]", buf, sizeof(buf), nullptr));

    struct kind_case {
        const char* text;
        int kind;
    };
    // One character decides the kind, so a lone quotation mark counts as a string and a lone minus
    // as an integer. Only null needs its whole word: nul is unknown.
    const kind_case kinds[] = {
        {"\"", JSON_KIND_STRING}, {"-", JSON_KIND_INTEGER}, {"0", JSON_KIND_INTEGER}, {"9", JSON_KIND_INTEGER},
        {"[", JSON_KIND_ARRAY},   {"{", JSON_KIND_OBJECT},  {"null", JSON_KIND_NULL}, {"nul", JSON_KIND_UNKNOWN},
        {"true", JSON_KIND_UNKNOWN}, {"false", JSON_KIND_UNKNOWN}, {"+1", JSON_KIND_UNKNOWN}, {"", JSON_KIND_UNKNOWN},
    };
    for (const kind_case& k : kinds) {
        EXPECT_EQ(k.kind, json_value_kind(k.text)) << k.text;
        // The message is compared before json_read_value is called on the same text, since that
        // call can fail with a message of its own.
        if (k.kind == JSON_KIND_UNKNOWN) {
            EXPECT_EQ(std::string("Invalid type of JSON value \"") + k.text + "\"", json_last_error());
            EXPECT_EQ(nullptr, json_read_value(k.text, buf, sizeof(buf), nullptr));
        }
    }
}

TEST(JsonCursor, ValuesByName)
{
    // Holds a duplicate name, two names that differ only in case, and one value of each kind that
    // a lookup has to accept or refuse.
    text_copy t("{\"a\":\"1\",\"n\":null,\"i\":42,\"A\":\"upper\",\"a\":\"2\",\"o\":{\"x\":1},"
                "\"l\":[1],\"t\":true,\"f\":12.5}");
    json_cursor_t c;
    ASSERT_EQ(SUCCEED, json_cursor_open(t.data(), &c));

    struct name_case {
        const char* name;
        int rc;
        const char* value;
    };
    // The failures have different causes: o and l are containers, t has an unsupported kind, and
    // the last two names do not exist. The fraction of f is lost, as in a direct read.
    const name_case cases[] = {
        {"a", SUCCEED, "1"},  // the first of duplicate names wins
        {"A", SUCCEED, "upper"},
        {"n", SUCCEED, ""},
        {"i", SUCCEED, "42"},
        {"f", SUCCEED, "12"},
        {"o", FAIL, nullptr},
        {"l", FAIL, nullptr},
        {"t", FAIL, nullptr},
        {"missing", FAIL, nullptr},
        {"", FAIL, nullptr},
    };
    for (const name_case& k : cases) {
        char buf[2048] = "junk";
        EXPECT_EQ(k.rc, json_cursor_value_by_name(&c, k.name, buf, sizeof(buf))) << k.name;
        if (k.value != nullptr) {
            EXPECT_STREQ(k.value, buf) << k.name;
        }
    }

    char buf[16];
    EXPECT_EQ(FAIL, json_cursor_value_by_name(&c, "t", buf, sizeof(buf)));
    // The message runs to the end of the document, because the value is a pointer into the text
    // and has no terminator of its own.
    EXPECT_STREQ("Invalid type of JSON value \"true,\"f\":12.5}\"", json_last_error());
    EXPECT_EQ(FAIL, json_cursor_value_by_name(&c, "missing", buf, sizeof(buf)));
    EXPECT_STREQ("Can't find pair with name \"missing\"", json_last_error());

    // Pairs are looked up among the cursor's own members only.
    json_cursor_t o;
    ASSERT_EQ(SUCCEED, json_cursor_enter_by_name(&c, "o", &o));
    EXPECT_EQ(SUCCEED, json_cursor_value_by_name(&o, "x", buf, sizeof(buf)));
    EXPECT_STREQ("1", buf);
    // The name i exists in the outer object but not in o, so finding it would mean that the search
    // had left the cursor's brackets.
    EXPECT_EQ(FAIL, json_cursor_value_by_name(&o, "i", buf, sizeof(buf)));

    EXPECT_EQ(FAIL, json_cursor_enter_by_name(&c, "i", &o));
    EXPECT_STREQ("Can't open JSON object or array \"42,\"A\":\"upper\",\"a\":\"2\",\"o\":{\"x\":1},\"l\":[1],\"t\":true,"
                 "\"f\":12.5}\"",
                 json_last_error());
    EXPECT_EQ(FAIL, json_cursor_enter_by_name(&c, "nope", &o));
    EXPECT_STREQ("Can't find pair with name \"nope\"", json_last_error());
}

TEST(JsonCursor, NextPairAndLongNames)
{
    text_copy t("{\"k1\":1,\"k2\":{\"in\":2},\"k3\":\"v\"}");
    json_cursor_t c;
    ASSERT_EQ(SUCCEED, json_cursor_open(t.data(), &c));
    std::vector<std::string> names;
    char name[8];
    // The same protocol as for elements, with the decoded name copied to the caller's buffer at
    // each step. The nested pair "in" must not appear.
    for (const char* p = json_cursor_next_pair(&c, nullptr, name, sizeof(name)); p != nullptr;
         p = json_cursor_next_pair(&c, p, name, sizeof(name)))
        names.push_back(name);
    EXPECT_EQ((std::vector<std::string>{"k1", "k2", "k3"}), names);

    // Elements that are not "string": pairs end the walk.
    text_copy a("{\"x\":[1,\"s\",\"t\":2]}");
    ASSERT_EQ(SUCCEED, json_cursor_open(a.data(), &c));
    json_cursor_t arr;
    ASSERT_EQ(SUCCEED, json_cursor_enter_by_name(&c, "x", &arr));
    // The first element is a number, so the walk ends at once and never reaches the pair "t":2.
    // Opening this document succeeds even though a pair inside an array is not valid JSON.
    EXPECT_EQ(nullptr, json_cursor_next_pair(&arr, nullptr, name, sizeof(name)));

    // Names are compared through a 2048-byte buffer: a longer one matches by its first 2047 bytes.
    const std::string long_name(3000, 'n');
    text_copy l("{\"" + long_name + "\":\"v\"}");
    ASSERT_EQ(SUCCEED, json_cursor_open(l.data(), &c));
    char buf[8];
    // The full name fails because its 3000 characters are compared with a copy cut to 2047; a
    // lookup with exactly those 2047 succeeds on the next line.
    EXPECT_EQ(FAIL, json_cursor_value_by_name(&c, long_name.c_str(), buf, sizeof(buf)));
    EXPECT_EQ(SUCCEED, json_cursor_value_by_name(&c, long_name.substr(0, 2047).c_str(), buf, sizeof(buf)));
    EXPECT_STREQ("v", buf);
    // The error text is cut at 254 characters.
    EXPECT_EQ(nullptr, json_cursor_find_pair(&c, long_name.c_str()));
    EXPECT_EQ(254u, strlen(json_last_error()));
    // The fixed part up to and including the opening quotation mark takes 27 characters, which
    // leaves 227 for the name; the closing mark is cut off.
    EXPECT_EQ("Can't find pair with name \"" + long_name.substr(0, 254 - 27), json_last_error());
}

TEST(JsonCursor, EnterChecksTheBrackets)
{
    struct enter_case {
        const char* text;
        int rc;
        size_t span;  // length from start to end inclusive
    };
    // In the third case the bracket inside the string is not counted and the x stays outside,
    // which gives a span of 13. For [{]] the depth goes 1, 2, 1, 0 and the last bracket matches
    // the first, so it passes; [{]} reaches zero on the wrong kind and fails.
    const enter_case cases[] = {
        {"[]", SUCCEED, 2},          {"{}", SUCCEED, 2},       {"[[1],{\"]\":2}]x", SUCCEED, 13},
        {"[1}", FAIL, 0},            {"{1]", FAIL, 0},         {"[1", FAIL, 0},
        {"\"[]\"", FAIL, 0},         {"1", FAIL, 0},           {"[\"\\", FAIL, 0},
        {"[{]]", SUCCEED, 4},  // inner kinds are only counted
        {"[{]}", FAIL, 0},
    };
    for (const enter_case& k : cases) {
        json_cursor_t c;
        const int rc = json_cursor_enter(k.text, &c);
        EXPECT_EQ(k.rc, rc) << k.text;
        if (rc == SUCCEED) {
            EXPECT_EQ(k.text, c.start) << k.text;
            EXPECT_EQ(k.text + k.span - 1, c.end) << k.text;
        } else {
            EXPECT_EQ(std::string("Can't open JSON object or array \"") + k.text + "\"", json_last_error());
        }
    }
}

TEST(JsonCursor, ReadsAListOfActiveChecks)
{
    // A realistic document with indentation, line breaks, escaped backslashes and marks, a null,
    // and delays given both as a number and as a string.
    text_copy t("{\r\n  \"response\": \"success\",\r\n  \"data\": [\r\n"
                "    {\"key\": \"log[C:\\\\logs\\\\app.log, \\\"err\\\"]\", \"delay\": 30, \"lastlogsize\": 120,"
                " \"mtime\": 0},\r\n"
                "    {\"key\": \"agent.ping\", \"key_orig\": null, \"delay\": \"60\", \"lastlogsize\": 0}\r\n"
                "  ],\r\n  \"regexp\": []\r\n}\r\n");
    json_cursor_t c, data, item;
    char buf[2048];
    ASSERT_EQ(SUCCEED, json_cursor_open(t.data(), &c)) << json_last_error();
    ASSERT_EQ(SUCCEED, json_cursor_value_by_name(&c, "response", buf, sizeof(buf)));
    EXPECT_STREQ("success", buf);
    ASSERT_EQ(SUCCEED, json_cursor_enter_by_name(&c, "data", &data));

    std::vector<std::string> seen;
    for (const char* p = json_cursor_next_element(&data, nullptr); p != nullptr;
         p = json_cursor_next_element(&data, p)) {
        // Each element gets its own cursor while p stays on the element in the array, so the walk
        // can go on from it.
        ASSERT_EQ(SUCCEED, json_cursor_enter(p, &item));
        std::string row;
        // An absent tag fails and adds nothing to the row, while a null one succeeds with an empty
        // text. The second row therefore has key_orig= but no mtime.
        for (const char* tag : {"key", "key_orig", "delay", "lastlogsize", "mtime"}) {
            if (json_cursor_value_by_name(&item, tag, buf, sizeof(buf)) == SUCCEED)
                row += std::string(tag) + "=" + buf + ";";
        }
        seen.push_back(row);
    }
    EXPECT_EQ((std::vector<std::string>{"key=log[C:\\logs\\app.log, \"err\"];delay=30;lastlogsize=120;mtime=0;",
                                        "key=agent.ping;key_orig=;delay=60;lastlogsize=0;"}),
              seen);
    ASSERT_EQ(SUCCEED, json_cursor_enter_by_name(&c, "regexp", &data));
    EXPECT_EQ(nullptr, json_cursor_next_element(&data, nullptr));
}

TEST(JsonRoundTrip, BuiltDocumentsReadBackByteForByte)
{
    // Every byte: those of 128 and above are no UTF-8 on their own and come back as U+FFFD.
    std::string all;
    // Starts at 1 because a zero byte would end the C string handed to the builder.
    for (int b = 1; b < 256; b++)
        all += static_cast<char>(b);
    // The first 127 bytes are ASCII and come back unchanged; each of the other 128 turns into
    // three bytes.
    std::string valid = all.substr(0, 127);
    for (int b = 128; b < 256; b++)
        valid += "\xef\xbf\xbd";
    json_builder_t j;
    json_builder_init(&j, JSON_INLINE_SIZE);
    // The same text serves as name and as value, so escaping and decoding are tested for both.
    json_builder_add_string(&j, all.c_str(), all.c_str(), JSON_OUT_QUOTED);
    json_builder_add_array(&j, "data");
    // Elements of an array have no name, hence nullptr.
    json_builder_add_object(&j, nullptr);
    json_builder_add_string(&j, "k \"q\"", "v\n", JSON_OUT_QUOTED);
    json_builder_add_uint64(&j, "clock", 1700000000);

    // The copy has to be made before the builder is freed. No container is closed explicitly, so
    // the open below also shows that the builder's text is complete after each addition.
    text_copy t(j.text);  // taken with two containers still open
    json_builder_free(&j);
    json_cursor_t c, data, item;
    ASSERT_EQ(SUCCEED, json_cursor_open(t.data(), &c)) << json_last_error();
    // The expected text is 127 + 128 * 3 = 511 bytes, which fills this buffer exactly together
    // with the terminator.
    char buf[512];
    ASSERT_EQ(SUCCEED, json_cursor_value_by_name(&c, valid.c_str(), buf, sizeof(buf)));
    EXPECT_EQ(valid, buf);
    ASSERT_EQ(SUCCEED, json_cursor_enter_by_name(&c, "data", &data));
    const char* p = json_cursor_next_element(&data, nullptr);
    ASSERT_EQ(SUCCEED, json_cursor_enter(p, &item));
    ASSERT_EQ(SUCCEED, json_cursor_value_by_name(&item, "k \"q\"", buf, sizeof(buf)));
    EXPECT_STREQ("v\n", buf);
    ASSERT_EQ(SUCCEED, json_cursor_value_by_name(&item, "clock", buf, sizeof(buf)));
    EXPECT_STREQ("1700000000", buf);
}

TEST(JsonLastError, IsKeptPerThread)
{
    char buf[8];
    text_copy t("{}");
    json_cursor_t c;
    ASSERT_EQ(SUCCEED, json_cursor_open(t.data(), &c));
    // Leaves a message in the main thread before the others start; the last check expects to find
    // it untouched.
    EXPECT_EQ(FAIL, json_cursor_value_by_name(&c, "main", buf, sizeof(buf)));

    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); i++) {
        // The index is captured by value because the loop changes it. The rest can be shared by
        // reference: each thread writes only its own slot, the lookups only read the cursor, and
        // all threads are joined before these objects go away.
        threads.emplace_back([&seen, &c, i] {
            char local[8];
            const std::string name = "t" + std::to_string(i);
            // Many rounds make the threads overlap, so that a buffer shared between them would be
            // likely to show another thread's name.
            for (int round = 0; round < 200; round++)
                json_cursor_value_by_name(&c, name.c_str(), local, sizeof(local));
            // Stored as a string, since the message belongs to a thread that is about to end.
            seen[i] = json_last_error();
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ("Can't find pair with name \"t" + std::to_string(i) + "\"", seen[i]);
    EXPECT_STREQ("Can't find pair with name \"main\"", json_last_error());
}

}  // namespace
