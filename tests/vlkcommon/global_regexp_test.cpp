/*
 * Exercises a growable list of named rules and the matcher that reads it. Adding a rule may
 * replace the array and updates capacity and count through pointers, so a small struct keeps the
 * three values together and frees them. Matching takes two roads: a pattern that starts with "@"
 * gathers the rules of that name and needs all of them to pass, while other patterns are used
 * directly as a regular expression, with null or empty accepting any text. Broken rules, broken
 * expressions and unknown names come out as FAIL, not as a separate error code.
 */
#include "vlkcommon/global_regexp.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vlkcommon/result_codes.h"

namespace {

// One thread's list, released at the end of each test.
struct regexp_list_t {
    // Null and two zeros are the valid start state: the first add allocates the array. The three
    // values must change together, which is why add and the destructor pass the addresses of all
    // of them.
    global_regexp_t* list = nullptr;
    int capacity = 0;
    int count = 0;

    ~regexp_list_t() { global_regexp_free(&list, &capacity, &count); }

    void add(const char* name, const char* expression, int type, char delimiter = ',', int case_sensitive = 1)
    {
        global_regexp_add(&list, &capacity, &count, name, expression, type, delimiter, case_sensitive);
    }
    int match(const char* text, const char* pattern, int case_sensitive = 1) const
    {
        return match_with_regexps(list, count, text, pattern, case_sensitive);
    }
};

TEST(GlobalRegexp, AddGrowsBySixteenAndClearKeepsTheArray)
{
    regexp_list_t rules;
    char name[] = "rule";
    char expression[] = "abc";
    // Seventeen rules are one more than the first step of 16 holds, so the capacity ends at 32
    // while the count is 17. They all share one name, which the list accepts.
    for (int i = 0; i < 17; i++)
        rules.add(name, expression, REGEXP_KIND_SUBSTRING);
    EXPECT_EQ(rules.count, 17);
    EXPECT_EQ(rules.capacity, 32);
    // The list holds copies.
    name[0] = 'X';
    expression[0] = 'X';
    // Index 16 is the rule that forced the second growth step, so this also shows that it landed
    // in the enlarged array.
    EXPECT_STREQ(rules.list[16].name, "rule");
    EXPECT_STREQ(rules.list[16].expression, "abc");

    // Clearing resets the count but keeps the allocation, so the next add must fill slot 0 of the
    // same memory. The saved pointer proves that no new array was made.
    global_regexp_t* array = rules.list;
    global_regexp_clear(rules.list, &rules.count);
    EXPECT_EQ(rules.count, 0);
    EXPECT_EQ(rules.capacity, 32);
    EXPECT_EQ(rules.list, array);
    // The array is still there after the clear, but with a count of 0 the former "rule" entries
    // must no longer be found.
    EXPECT_EQ(rules.match("abc", "@rule"), FAIL);

    rules.add("other", "x", REGEXP_KIND_ANY_OF, ';', 0);
    EXPECT_EQ(rules.list, array);
    EXPECT_EQ(rules.list[0].expression_type, REGEXP_KIND_ANY_OF);
    EXPECT_EQ(rules.list[0].exp_delimiter, ';');
    EXPECT_EQ(rules.list[0].case_sensitive, 0);
}

// The first four fields describe the rule to add; the last two are the text it is tried on and the
// verdict.
struct rule_case_t {
    int type;
    const char* expression;
    char delimiter;
    int case_sensitive;
    const char* text;
    int expected;
};

TEST(GlobalRegexp, KindsTable)
{
    // The negated kinds give the opposite verdict for valid rules only; an invalid one yields FAIL
    // there as well, so a bad setting can't turn into a pass. The row with "^job [a-z]+ed$"
    // matches the middle line of a three-line text, which needs the anchors to work at line breaks
    // and not just at the ends of the text.
    const rule_case_t cases[] = {
        {REGEXP_KIND_SUBSTRING, "fail", ',', 1, "job failed", SUCCEED},
        {REGEXP_KIND_SUBSTRING, "FAIL", ',', 1, "job failed", FAIL},
        {REGEXP_KIND_SUBSTRING, "FAIL", ',', 0, "job failed", SUCCEED},
        {REGEXP_KIND_SUBSTRING, "a.b", ',', 1, "axb", FAIL}, // containment is literal
        {REGEXP_KIND_NOT_SUBSTRING, "debug", ',', 1, "job failed", SUCCEED},
        {REGEXP_KIND_NOT_SUBSTRING, "debug", ',', 1, "debug: job failed", FAIL},
        {REGEXP_KIND_NOT_SUBSTRING, "DEBUG", ',', 1, "debug", SUCCEED},
        {REGEXP_KIND_NOT_SUBSTRING, "DEBUG", ',', 0, "debug", FAIL},
        {REGEXP_KIND_MATCHES, "^job [a-z]+ed$", ',', 1, "x\njob failed\ny", SUCCEED},
        {REGEXP_KIND_MATCHES, "JOB", ',', 1, "job failed", FAIL},
        {REGEXP_KIND_MATCHES, "JOB", ',', 0, "job failed", SUCCEED},
        {REGEXP_KIND_MATCHES, "(job", ',', 1, "(job", FAIL},
        {REGEXP_KIND_NOT_MATCHES, "err(or)?", ',', 1, "all fine", SUCCEED},
        {REGEXP_KIND_NOT_MATCHES, "err(or)?", ',', 1, "an error", FAIL},
        {REGEXP_KIND_NOT_MATCHES, "ERR", ',', 0, "an error", FAIL},
        // Any of: the first contained part decides.
        {REGEXP_KIND_ANY_OF, "a,b", ',', 1, "xbx", SUCCEED},
        {REGEXP_KIND_ANY_OF, "a,b", ',', 1, "xyz", FAIL},
        {REGEXP_KIND_ANY_OF, "A;B", ';', 0, "xbx", SUCCEED},
        {REGEXP_KIND_ANY_OF, "A;B", ';', 1, "xbx", FAIL},
        {REGEXP_KIND_ANY_OF, "a,,b", ',', 1, "xyz", SUCCEED}, // an empty part is in every text
        {REGEXP_KIND_ANY_OF, ",a", ',', 1, "xyz", SUCCEED},
        {REGEXP_KIND_ANY_OF, "a,b,", ',', 1, "xyz", FAIL}, // a trailing delimiter adds no part
        {REGEXP_KIND_ANY_OF, "a,b,", ',', 1, "xbx", SUCCEED},
        {REGEXP_KIND_ANY_OF, "a,b", '\0', 1, "a b", FAIL}, // no delimiter: the whole expression
        {REGEXP_KIND_ANY_OF, "a,b", '\0', 1, "xa,bx", SUCCEED},
        {REGEXP_KIND_ANY_OF, "", ',', 1, "xyz", FAIL},
        // Invalid rules never pass, whatever the kind.
        {REGEXP_KIND_SUBSTRING, "fail", ',', 2, "job failed", FAIL},
        {REGEXP_KIND_NOT_SUBSTRING, "debug", ',', 2, "job failed", FAIL},
        {REGEXP_KIND_NOT_MATCHES, "debug", ',', -1, "job failed", FAIL},
        {REGEXP_KIND_ANY_OF, "a,,b", ',', 2, "xyz", FAIL},
        {5, "fail", ',', 1, "job failed", FAIL},
        {-1, "fail", ',', 1, "job failed", FAIL},
    };
    for (const auto& c : cases) {
        // A fresh list per row is needed because all rules of one name must pass: with a shared
        // list, one failing "r" would make the later rows fail too.
        regexp_list_t rules;
        rules.add("r", c.expression, c.type, c.delimiter, c.case_sensitive);
        // The call's own sensitivity plays no part for "@" patterns.
        for (int call_sensitivity : {0, 1, 7}) {
            EXPECT_EQ(rules.match(c.text, "@r", call_sensitivity), c.expected)
                << "type " << c.type << " '" << c.expression << "' case " << c.case_sensitive << " on '" << c.text
                << "'";
        }
        EXPECT_STREQ(rules.list[0].expression, c.expression); // the walk leaves it as it was
    }
}

TEST(GlobalRegexp, PlainPatterns)
{
    const regexp_list_t rules;
    // A null or empty pattern is accepted whatever the text, so even a null text passes here,
    // while the same null text fails below against "x".
    EXPECT_EQ(rules.match("anything", nullptr), SUCCEED);
    EXPECT_EQ(rules.match("anything", ""), SUCCEED);
    EXPECT_EQ(rules.match("", ""), SUCCEED);
    EXPECT_EQ(rules.match(nullptr, ""), SUCCEED);
    EXPECT_EQ(rules.match("an Error", "error", 1), FAIL);
    EXPECT_EQ(rules.match("an Error", "error", 0), SUCCEED);
    // The value 2 is neither of the two valid settings, so the match fails although "Error" occurs
    // in the text.
    EXPECT_EQ(rules.match("an Error", "Error", 2), FAIL);
    // The unclosed parenthesis makes the expression invalid, so it fails even on a text that is
    // identical to it, with either case setting.
    EXPECT_EQ(rules.match("(abc", "(abc", 1), FAIL);
    EXPECT_EQ(rules.match("(abc", "(abc", 0), FAIL);
    EXPECT_EQ(rules.match(nullptr, "x", 1), FAIL);
}

TEST(GlobalRegexp, NamedRulesMustAllPass)
{
    regexp_list_t rules;
    // "errors" appears twice with another rule in between, so the lookup must go through the whole
    // list and not stop at the first hit. "step failed" contains "fail" and lacks "debug", so both
    // rules pass; "debug: step failed" passes the first and fails the second; "step ok" already
    // fails the first.
    rules.add("noise", "debug", REGEXP_KIND_SUBSTRING);
    rules.add("errors", "fail", REGEXP_KIND_SUBSTRING);
    rules.add("other", "never", REGEXP_KIND_SUBSTRING);
    rules.add("errors", "debug", REGEXP_KIND_NOT_SUBSTRING);

    EXPECT_EQ(rules.match("step failed", "@errors"), SUCCEED);
    EXPECT_EQ(rules.match("debug: step failed", "@errors"), FAIL);
    EXPECT_EQ(rules.match("step ok", "@errors"), FAIL);
    EXPECT_EQ(rules.match("debug", "@noise"), SUCCEED);
    // The name is compared whole and case-sensitively.
    EXPECT_EQ(rules.match("step failed", "@Errors"), FAIL);
    EXPECT_EQ(rules.match("step failed", "@error"), FAIL);
    EXPECT_EQ(rules.match("step failed", "@errors "), FAIL);
    // No rule of that name means no rule that could fail, yet the result must be FAIL and not an
    // empty success.
    EXPECT_EQ(rules.match("step failed", "@missing"), FAIL);
    EXPECT_EQ(rules.match("step failed", "@"), FAIL);
    // With no list at all.
    EXPECT_EQ(match_with_regexps(nullptr, 0, "step failed", "@errors", 1), FAIL);
}

TEST(GlobalRegexp, RuleWithEmptyName)
{
    // A rule the server sent without a name is what a lone "@" names.
    regexp_list_t rules;
    rules.add("", "x", REGEXP_KIND_SUBSTRING);
    EXPECT_EQ(rules.match("xyz", "@"), SUCCEED);
    EXPECT_EQ(rules.match("abc", "@"), FAIL);
}

} // namespace
