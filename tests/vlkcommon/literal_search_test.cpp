#include "vlkcommon/literal_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vlkcommon/global_regexp.h"
#include "vlkcommon/result_codes.h"
#include "regex_cases.h"

namespace {

// The literal at every place of texts around the blocks of sixteen and sixty-four bytes, with near misses (the
// first and last byte right, a middle byte wrong) before it: the answer is the library's.
TEST(LiteralSearch, FindsWhatStringFindFinds)
{
    for (const std::string literal : {"E", "ER", "ERROR", "user=", "0123456789abcdefX", "failed"}) {
        std::string miss = literal;
        if (miss.size() > 2)
            miss[1] = '#';
        for (size_t length = 0; length <= 150; length++) {
            for (size_t at = 0; at <= length; at++) {
                std::string text(length, '.');
                // Near misses all over, then the literal itself where it fits.
                for (size_t m = 0; m + miss.size() <= length; m += miss.size() + 1)
                    text.replace(m, miss.size(), miss);
                if (at + literal.size() <= length)
                    text.replace(at, literal.size(), literal);
                const size_t wanted = std::string_view(text).find(literal);
                const char* found = literal_find(text.data(), text.size(), literal.data(), literal.size());
                EXPECT_EQ(found == nullptr ? std::string_view::npos : static_cast<size_t>(found - text.data()), wanted)
                    << "'" << literal << "' in '" << text << "'";
            }
        }
    }
    // Only the given length is searched, and an empty literal is found at the start.
    const char text[] = "abcERROR";
    EXPECT_EQ(literal_find(text, 7, "ERROR", 5), nullptr);
    EXPECT_EQ(literal_find(text, 8, "ERROR", 5), text + 3);
    EXPECT_EQ(literal_find(text, 0, "", 0), text);
}

// The texts one of which every match holds: a wrong one would drop lines that match.
TEST(LiteralSearch, RequiredAlternatives)
{
    const struct {
        const char* pattern;
        int flags;
        std::vector<std::string> wanted;
    } cases[] = {
        {"^2024-03-[0-9]{2} .*\\[(ERROR|WARN)\\]", regex_cases::CASE, {"[ERROR]", "[WARN]"}},
        {"pre(a|b)?post(c|d)x", regex_cases::CASE, {"postcx", "postdx"}},
        {"ab+(c|d)e*f", regex_cases::CASE, {"c", "d"}},
        {"x(a|b)+y", regex_cases::CASE, {"a", "b"}},
        {"x(a|b){2}y", regex_cases::NOCASE, {"a", "b"}},
        {"(Fail|Denied) for", regex_cases::NOCASE, {"Fail for", "Denied for"}},
        {"x(a|b)*y", regex_cases::CASE, {}},
        {"a|(b|c)", regex_cases::CASE, {}},
        {"(a|b.)c", regex_cases::CASE, {}},
        {"(a|)b", regex_cases::CASE, {}},
        {"(a|(b|c))d", regex_cases::CASE, {}},
        {"x\\(a|b\\)y", 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(regex_required_alternatives(c.pattern, c.flags), c.wanted) << c.pattern;
}

TEST(LiteralSearch, CopiesEveryLength)
{
    const std::string source = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL";
    for (size_t length = 0; length <= source.size(); length++) {
        std::string target(source.size(), '-');
        literal_copy(target.data(), source.data(), length);
        EXPECT_EQ(target, source.substr(0, length) + std::string(source.size() - length, '-')) << length;
    }
}

// A filter held across lines answers as match_with_regexps does for each line: plain
// patterns of both cases (and a case value that fails), patterns that do not compile, the
// table's patterns, and named rules of every kind.
TEST(RegexpFilter, GivesMatchWithRegexpsAnswers)
{
    global_regexp_t* list = nullptr;
    int capacity = 0;
    int count = 0;
    global_regexp_add(&list, &capacity, &count, "errors", "fail", REGEXP_KIND_SUBSTRING, ',', 1);
    global_regexp_add(&list, &capacity, &count, "errors", "debug", REGEXP_KIND_NOT_SUBSTRING, ',', 1);
    global_regexp_add(&list, &capacity, &count, "any", "timeout,REFUSED", REGEXP_KIND_ANY_OF, ',', 0);
    global_regexp_add(&list, &capacity, &count, "re", "^2024-03-[0-9]{2} .*\\[(ERROR|WARN)\\]", REGEXP_KIND_MATCHES,
                      ',', 1);
    global_regexp_add(&list, &capacity, &count, "notre", "user=[a-z]+ .*failed", REGEXP_KIND_NOT_MATCHES, ',', 0);
    global_regexp_add_refused(&list, &capacity, &count, "big", "x", REGEXP_KIND_SUBSTRING, ',', 1, "too large");

    const std::string texts[] = {
        "",
        "step failed",
        "debug: step failed",
        "2024-03-07 12:00:01.001 [ERROR] db: request 1 user=bob - connection failed: timeout",
        "2024-03-07 12:00:01.001 [INFO] db: request 1 user=Bob - connection FAILED",
        "2024-03-0 [WARN]",
        "ERROR",
        "xERRORx and a tail long enough to pass one block of sixteen bytes",
        "an Error",
        std::string(70, 'a') + "ERROR",
    };
    std::vector<std::string> patterns = {"",      "ERROR",  "error",   "(abc", "[0-9]{2} .*\\[(ERROR|WARN)\\]",
                                         "@errors", "@any",  "@re",     "@notre", "@big",
                                         "@missing", "@",    "ERROR$",  "^ERROR"};
    for (const auto& c : regex_cases::table)
        patterns.emplace_back(c.pattern);
    for (const auto& pattern : patterns) {
        for (const int case_sensitive : {0, 1, 2}) {
            regexp_filter_t filter;
            regexp_filter_init(&filter, list, count, pattern.c_str(), case_sensitive);
            for (int round = 0; round < 2; round++) {
                for (const auto& text : texts) {
                    EXPECT_EQ(regexp_filter_passes(&filter, text.c_str(), text.size()),
                              match_with_regexps(list, count, text.c_str(), pattern.c_str(), case_sensitive))
                        << "'" << pattern << "' on '" << text << "' case " << case_sensitive;
                }
            }
            EXPECT_EQ(regexp_filter_passes(&filter, nullptr, 0),
                      match_with_regexps(list, count, nullptr, pattern.c_str(), case_sensitive));
            regexp_filter_free(&filter);
        }
    }
    // The table's own texts, each pattern held across them.
    for (const auto& c : regex_cases::table) {
        if ((c.flags & REGEX_FLAG_NEWLINE) == 0 || (c.flags & REGEX_FLAG_EXTENDED) == 0)
            continue;
        const int case_sensitive = (c.flags & REGEX_FLAG_ICASE) != 0 ? 0 : 1;
        regexp_filter_t filter;
        regexp_filter_init(&filter, nullptr, 0, c.pattern, case_sensitive);
        EXPECT_EQ(regexp_filter_passes(&filter, c.text, std::strlen(c.text)) == SUCCEED,
                  c.position != regex_cases::NO_MATCH && !c.refused)
            << "'" << c.pattern << "' in '" << c.text << "'";
        regexp_filter_free(&filter);
    }
    global_regexp_free(&list, &capacity, &count);
}

} // namespace
