/*
 * Drives the agent's list of active checks from two sides, directly through add_check() and
 * through whole server replies given to parse_list_of_checks(), and asserts on the list, the
 * global regular expressions and the log that result. The list, the expressions and the settings
 * are shared state that outlives a call, so the fixture resets it around each test and a test's
 * own calls build on one another in order. Most tests send a first reply or add a check, change
 * the entry as a running agent would, then send a second and look at what survived. The last tests
 * cover the request text, a round trip over loopback and the limits on expressions.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "active_test_support.h"
#include "velkor_agent/active_checks.h"
#include "vlkcommon/global_regexp.h"
#include "vlkcommon/regex.h"

namespace {

using ActiveChecks = ActiveTest;

// Searches by key_orig, which identifies an entry across replies, and not by key, which a reply
// may change. The result points into the list's vector, so it must not be kept over a call that
// can add entries. Returns nullptr when there is no match.
const active_check_t* find_check(const char* key_orig)
{
    for (const active_check_t& check : active_check_list()) {
        if (check.key_orig == key_orig)
            return &check;
    }
    return nullptr;
}

// Takes the reply by value because the parser is given a writable buffer; literals and strings
// used twice stay untouched.
int parse(std::string reply)
{
    return parse_list_of_checks(reply.data());
}

// The merge rule: key_orig finds the entry, and the key decides whose position counts. The
// arguments of add_check() are key, key_orig, delay, lastlogsize and mtime.
TEST_F(ActiveChecks, MergeKeepsTheAgentsPositionUntilTheKeyChanges)
{
    add_check("log[/a]", "log[/a]", 30, 0, 0);
    ASSERT_EQ(active_check_list().size(), 1u);
    // This reference is used across the following add_check() calls. That holds because they
    // update the one entry in place; the call with "other" grows the vector, and the reference is
    // not used after it.
    active_check_t& check = active_check_list()[0];
    EXPECT_EQ(check.start_at_end, 1);
    EXPECT_EQ(check.nextcheck, 0);
    check.position.lastlogsize = 500;
    check.position.mtime = 77;
    check.nextcheck = 1234;

    // Same key, the server's older position: the agent's wins, nextcheck stays.
    disable_all_metrics();
    add_check("log[/a]", "log[/a]", 30, 0, 0);
    EXPECT_EQ(check.position.lastlogsize, 500u);
    EXPECT_EQ(check.position.mtime, 77);
    EXPECT_EQ(check.nextcheck, 1234);
    // disable_all_metrics() had switched the entry off; being named again is what makes it active.
    EXPECT_EQ(check.status, CHECK_ACTIVE);

    // A changed delay makes it due at once.
    add_check("log[/a]", "log[/a]", 60, 0, 0);
    EXPECT_EQ(check.refresh, 60);
    EXPECT_EQ(check.nextcheck, 0);

    // A changed key takes the server's key and position; start_at_end is left alone.
    check.start_at_end = 0;
    // key_orig still finds the same entry, so the list stays at one, but the key differs, so 9 and
    // 3 replace the agent's 500 and 77.
    add_check("log[/b]", "log[/a]", 60, 9, 3);
    EXPECT_EQ(check.key, "log[/b]");
    EXPECT_EQ(check.position.lastlogsize, 9u);
    EXPECT_EQ(check.position.mtime, 3);
    EXPECT_EQ(check.start_at_end, 0);
    EXPECT_EQ(active_check_list().size(), 1u);

    // An unknown key_orig appends an entry. Its lastlogsize of 10 gives start_at_end 0, where the
    // first check, added with position 0, got 1.
    add_check("k", "other", 5, 10, 0);
    EXPECT_EQ(active_check_list().size(), 2u);
    EXPECT_EQ(active_check_list()[1].start_at_end, 0);
}

// FAIL is the answer whenever no active check is left, be the list empty or wholly disabled, so
// callers must test for it before using the result as a time.
TEST_F(ActiveChecks, MinNextcheckCountsOnlyActiveChecks)
{
    EXPECT_EQ(get_min_nextcheck(), FAIL);
    add_check("a", "a", 1, 0, 0);
    add_check("b", "b", 1, 0, 0);
    active_check_list()[0].nextcheck = 50;
    active_check_list()[1].nextcheck = 20;
    EXPECT_EQ(get_min_nextcheck(), 20);
    // With the check due at 20 out of the count, the minimum moves on to 50.
    active_check_list()[1].status = CHECK_NOT_SUPPORTED;
    EXPECT_EQ(get_min_nextcheck(), 50);
    disable_all_metrics();
    EXPECT_EQ(get_min_nextcheck(), FAIL);
}

// One faulty element costs only itself: it is logged and skipped, the others are merged and the
// reply still succeeds.
TEST_F(ActiveChecks, ReplyElementsAreTakenOrSkippedByTheirTags)
{
    // k2 has no key_orig and k3 an empty one, so both are known by their key. k3 also lacks mtime,
    // which is logged but read as 0. The elements "bad", "nodelay", "big" and the one with an
    // empty key are dropped; "big" asks for 2^64, one more than 64 bits hold.
    const char* reply = R"({"response":"success","data":[
        {"key":"k1","key_orig":"o1","delay":"30","lastlogsize":"0","mtime":"0"},
        {"key":"k2","delay":15,"lastlogsize":12,"mtime":4},
        {"key":"k3","key_orig":"","delay":"7x","lastlogsize":"5"},
        {"key":"bad","delay":"30","lastlogsize":"abc","mtime":"0"},
        {"key":"","delay":"30","lastlogsize":"0","mtime":"0"},
        {"key":"nodelay","lastlogsize":"0","mtime":"0"},
        {"key":"big","delay":"1","lastlogsize":"18446744073709551616","mtime":"0"},
        {"key":"k1b","key_orig":"o1","delay":"30","lastlogsize":"0","mtime":"0"}]})";
    ASSERT_EQ(parse(reply), SUCCEED);

    // Eight elements leave three entries: o1, named by two of them, k2 and k3.
    ASSERT_EQ(active_check_list().size(), 3u);
    const active_check_t* o1 = find_check("o1");
    ASSERT_NE(o1, nullptr);
    EXPECT_EQ(o1->key, "k1b");  // the duplicate updated the entry of the first
    EXPECT_EQ(o1->refresh, 30);
    const active_check_t* k2 = find_check("k2");
    ASSERT_NE(k2, nullptr);
    EXPECT_EQ(k2->refresh, 15);
    EXPECT_EQ(k2->position.lastlogsize, 12u);
    EXPECT_EQ(k2->position.mtime, 4);
    const active_check_t* k3 = find_check("k3");
    ASSERT_NE(k3, nullptr);
    EXPECT_EQ(k3->refresh, 7);
    EXPECT_EQ(k3->position.mtime, 0);

    const std::string text = log();
    EXPECT_NE(text.find("Unable to retrieve value of tag \"lastlogsize\""), std::string::npos);
    EXPECT_NE(text.find("Unable to retrieve value of tag \"mtime\""), std::string::npos);
    EXPECT_NE(text.find("Unable to retrieve value of tag \"key\""), std::string::npos);
    EXPECT_NE(text.find("Unable to retrieve value of tag \"delay\""), std::string::npos);
}

// Delay and mtime are read leniently and clamped to the range of int, while lastlogsize must be a
// whole unsigned 64-bit number or the element is dropped.
TEST_F(ActiveChecks, ReplyNumbersAreReadByTheirLeadingDigitsWithoutOverflow)
{
    // For example, delay "2147483648" is one past INT_MAX and becomes INT_MAX, " 12s" gives 12 and
    // "abc" gives 0. A negative delay is kept, but mtime "-5" becomes 0. For lastlogsize, "12abc"
    // and "-1" lose the whole element.
    const struct {
        const char* delay;
        const char* lastlogsize;
        const char* mtime;
        bool taken;
        int refresh;
        uint64_t position;
        int mtime_value;
    } cases[] = {
        {"30", "0", "0", true, 30, 0, 0},
        {"0", "0", "0", true, 0, 0, 0},
        {"-5", "0", "0", true, -5, 0, 0},
        {"abc", "0", "0", true, 0, 0, 0},
        {" 12s", "0", "7z", true, 12, 0, 7},
        {"+8", "0", "0", true, 8, 0, 0},
        {"2147483647", "0", "0", true, INT_MAX, 0, 0},
        {"2147483648", "0", "0", true, INT_MAX, 0, 0},
        {"99999999999999999999999", "0", "0", true, INT_MAX, 0, 0},
        {"-2147483648", "0", "0", true, INT_MIN, 0, 0},
        {"-99999999999999999999999", "0", "0", true, INT_MIN, 0, 0},
        {"1", "0", "99999999999999", true, 1, 0, INT_MAX},
        {"1", "0", "-5", true, 1, 0, 0},
        {"1", "18446744073709551615", "0", true, 1, UINT64_MAX, 0},
        {"1", "18446744073709551616", "0", false, 0, 0, 0},
        {"1", "-1", "0", false, 0, 0, 0},
        {"1", "12abc", "0", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.delay) + " / " + c.lastlogsize + " / " + c.mtime);
        // Empties the list for each case; otherwise a case whose element must be dropped would
        // still find the "k" of the case before.
        init_active_metrics();
        ASSERT_EQ(parse(std::string(R"({"response":"success","data":[{"key":"k","delay":")") + c.delay +
                        R"(","lastlogsize":")" + c.lastlogsize + R"(","mtime":")" + c.mtime + R"("}]})"),
                  SUCCEED);
        const active_check_t* check = find_check("k");
        ASSERT_EQ(check != nullptr, c.taken);
        if (check == nullptr)
            continue;
        EXPECT_EQ(check->refresh, c.refresh);
        EXPECT_EQ(check->position.lastlogsize, c.position);
        EXPECT_EQ(check->position.mtime, c.mtime_value);
    }
}

// Merges a second long reply that differs from the first in order, delays, keys and membership,
// then checks each entry against what its number n predicts.
TEST_F(ActiveChecks, MergingALongListKeepsOrderPositionsAndDisablesTheMissing)
{
    constexpr int N = 20000;
    // Appends one element, with a comma before all but the first.
    auto element = [](std::string* reply, int n, int delay, const char* key_prefix) {
        // The text ends in '[' only before the first element; later it ends in the '}' of the one
        // before.
        if (reply->back() != '[')
            *reply += ',';
        *reply += R"({"key":")";
        *reply += key_prefix + std::to_string(n);
        *reply += R"(","key_orig":"o)" + std::to_string(n);
        *reply += R"(","delay":")" + std::to_string(delay);
        *reply += R"(","lastlogsize":")" + std::to_string(n);
        *reply += R"(","mtime":"0"})";
    };
    std::string first = R"({"response":"success","data":[)";
    for (int n = 0; n < N; n++)
        element(&first, n, 30, "k");
    ASSERT_EQ(parse(first + "]}"), SUCCEED);
    ASSERT_EQ(active_check_list().size(), static_cast<size_t>(N));
    for (active_check_t& check : active_check_list()) {
        check.nextcheck = 777;
        // Entry n now stands at n + 1000000, so a position taken from the server (n) can be told
        // from one the agent kept.
        check.position.lastlogsize += 1000000;  // the agent read on
    }

    // Back to front, odd ones missing, every fourth with a new delay, every eighth with a new
    // key, and new checks at the end.
    std::string second = R"({"response":"success","data":[)";
    // Starts at the even N - 2 and steps by two, so no odd number is sent. By example, n = 8 gets
    // delay 60 and key "new8", n = 4 gets delay 60 and keeps "k4", and n = 2 changes nothing.
    for (int n = N - 2; n >= 0; n -= 2)
        element(&second, n, n % 4 == 0 ? 60 : 30, n % 8 == 0 ? "new" : "k");
    for (int n = N; n < N + 10; n++)
        element(&second, n, 30, "k");
    ASSERT_EQ(parse(second + "]}"), SUCCEED);

    const std::vector<active_check_t>& list = active_check_list();
    // The missing odd checks are still in the list: entries are disabled, not removed, and only
    // the ten new ones add to its size.
    ASSERT_EQ(list.size(), static_cast<size_t>(N + 10));
    for (int n = 0; n < N + 10; n++) {
        const active_check_t& check = list[static_cast<size_t>(n)];
        SCOPED_TRACE(n);
        ASSERT_EQ(check.key_orig, "o" + std::to_string(n));  // first-arrival order
        if (n >= N) {
            ASSERT_EQ(check.status, CHECK_ACTIVE);
            ASSERT_EQ(check.nextcheck, 0);
            continue;
        }
        if (n % 2 == 1) {
            ASSERT_EQ(check.status, CHECK_NOT_SUPPORTED);
            // A disabled entry holds its position, ready for the check to come back.
            ASSERT_EQ(check.position.lastlogsize, static_cast<uint64_t>(n) + 1000000);
            continue;
        }
        ASSERT_EQ(check.status, CHECK_ACTIVE);
        ASSERT_EQ(check.refresh, n % 4 == 0 ? 60 : 30);
        // Only a new delay resets nextcheck here: n = 2 keeps 777, while n = 4 and n = 8 are due
        // at once.
        ASSERT_EQ(check.nextcheck, n % 4 == 0 ? 0 : 777);
        ASSERT_EQ(check.key, (n % 8 == 0 ? "new" : "k") + std::to_string(n));
        // A new key takes the server's position, the same key keeps the agent's.
        ASSERT_EQ(check.position.lastlogsize, static_cast<uint64_t>(n) + (n % 8 == 0 ? 0 : 1000000));
    }
}

// A check dropped from one reply and named again in a later one goes on from where the agent had
// read to.
TEST_F(ActiveChecks, ChecksMissingFromAReplyAreDisabledAndComeBackWithTheirPosition)
{
    ASSERT_EQ(parse(R"({"response":"success","data":[{"key":"log[/x]","delay":"1","lastlogsize":"0","mtime":"0"}]})"),
              SUCCEED);
    active_check_list()[0].position.lastlogsize = 42;

    // An empty data array is a valid reply, so this succeeds and yet leaves no check active.
    ASSERT_EQ(parse(R"({"response":"success","data":[]})"), SUCCEED);
    EXPECT_EQ(active_check_list()[0].status, CHECK_NOT_SUPPORTED);
    EXPECT_EQ(get_min_nextcheck(), FAIL);

    ASSERT_EQ(parse(R"({"response":"success","data":[{"key":"log[/x]","delay":"1","lastlogsize":"0","mtime":"0"}]})"),
              SUCCEED);
    EXPECT_EQ(active_check_list()[0].status, CHECK_ACTIVE);
    // The server sent 0 again, but the key is the same, so the agent's 42 wins.
    EXPECT_EQ(active_check_list()[0].position.lastlogsize, 42u);
    EXPECT_EQ(active_check_list().size(), 1u);
}

// A reply that reports failure or cannot be parsed returns FAIL, switches off the checks held so
// far and logs the reason.
TEST_F(ActiveChecks, FailedRepliesDisableEverything)
{
    const struct {
        const char* reply;
        const char* message;
    } cases[] = {
        {R"({"response":"failed","info":"host [H] not found"})", "No active checks on server: host [H] not found"},
        {R"({"response":"failed"})", "No active checks on server"},
        {"not json", "Can't parse list of active checks. "},
        {R"({"data":[]})", "Can't parse list of active checks. "},
        {R"({"response":"success"})", "Can't parse list of active checks. "},
        {R"({"response":"success","data":[{"key":"a","delay":"1","lastlogsize":"0","mtime":"0"},{"key":)",
         "Can't parse list of active checks. "},
        {R"({"response":"success","data":"x"})", "Can't parse list of active checks. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The list lives on between cases and the last one disabled "old"; adding it again makes
        // it active, so that each case has something to disable.
        add_check("old", "old", 1, 0, 0);
        // The log grows over the cases, so only the text written after this point is searched.
        const size_t before = log().size();
        EXPECT_EQ(parse(c.reply), FAIL);
        EXPECT_EQ(find_check("old")->status, CHECK_NOT_SUPPORTED);
        const std::string written = log().substr(before);
        const size_t at = written.find(c.message);
        ASSERT_NE(at, std::string::npos) << written;
        // The warning without an info text ends at "server".
        const size_t end = at + std::strlen(c.message);
        // Only the message ending in "server" ends in 'r'. It is a prefix of the one with an info
        // text, so the find alone would not show that nothing follows it.
        if (c.message[std::strlen(c.message) - 1] == 'r') {
            EXPECT_TRUE(end == written.size() || written[end] == '\r' || written[end] == '\n') << written;
        }
    }
}

// Elements are merged as they are reached, so a FAIL does not undo what came before it: "a" stays
// active, and "b", behind the bare string, is never added.
TEST_F(ActiveChecks, ElementWithoutMatchingBracketsStopsTheParseAfterEarlierMerges)
{
    EXPECT_EQ(parse(R"({"response":"success","data":[{"key":"a","delay":"1","lastlogsize":"0","mtime":"0"},)"
                    R"("text",{"key":"b","delay":"1","lastlogsize":"0","mtime":"0"}]})"),
              FAIL);
    ASSERT_NE(find_check("a"), nullptr);
    EXPECT_EQ(find_check("a")->status, CHECK_ACTIVE);
    EXPECT_EQ(find_check("b"), nullptr);
}

// Rules with an empty expression, no exp_delimiter or no name are skipped and logged, while an
// empty name is accepted. That leaves two of the five.
TEST_F(ActiveChecks, RegexpArrayFillsTheThreadsRulesAndEachReplyReplacesThem)
{
    ASSERT_EQ(parse(R"({"response":"success","data":[],"regexp":[
        {"name":"errors","expression":"fail","expression_type":"0","exp_delimiter":"","case_sensitive":"1"},
        {"name":"","expression":"a,b","expression_type":1,"exp_delimiter":",","case_sensitive":0},
        {"name":"x","expression":"","expression_type":"0","exp_delimiter":"","case_sensitive":"1"},
        {"name":"x","expression":"e","expression_type":"0","case_sensitive":"1"},
        {"expression":"e","expression_type":"0","exp_delimiter":"","case_sensitive":"1"}]})"),
              SUCCEED);
    // The reference stays bound to the one list, so the counts read through it further down show
    // what the later replies did.
    const active_regexps_t& rules = active_regexp_list();
    ASSERT_EQ(rules.count, 2);
    EXPECT_STREQ(rules.list[0].name, "errors");
    EXPECT_STREQ(rules.list[0].expression, "fail");
    // An empty delimiter text is stored as the zero character.
    EXPECT_EQ(rules.list[0].exp_delimiter, '\0');
    EXPECT_EQ(rules.list[0].case_sensitive, 1);
    EXPECT_STREQ(rules.list[1].name, "");
    EXPECT_EQ(rules.list[1].expression_type, 1);
    EXPECT_EQ(rules.list[1].exp_delimiter, ',');
    EXPECT_EQ(rules.list[1].case_sensitive, 0);
    for (const char* tag : {"expression", "exp_delimiter", "name"})
        EXPECT_NE(log().find(std::string("Unable to retrieve value of tag \"") + tag + "\""), std::string::npos)
            << tag;

    // The '@' marks the pattern as the name of a global expression; "errors" is then looked up and
    // its "fail" is found in "failed".
    EXPECT_EQ(match_with_regexps(rules.list, rules.count, "it failed", "@errors", 1), SUCCEED);

    // A reply rejected before its data leaves the rules as they are; a good one clears them.
    EXPECT_EQ(parse(R"({"response":"failed"})"), FAIL);
    EXPECT_EQ(rules.count, 2);
    // No regexp array at all counts as an empty one.
    ASSERT_EQ(parse(R"({"response":"success","data":[]})"), SUCCEED);
    EXPECT_EQ(rules.count, 0);
}

// The ip appears only when listen_ip is set, and port 10050 is left out.
TEST_F(ActiveChecks, RequestDocumentCarriesIpAndPortOnlyWhenTheyApply)
{
    std::string text;
    build_active_checks_request(&text);
    EXPECT_EQ(text, "{\n\t\"request\":\"active checks\",\n\t\"host\":\"H\"}");

    settings.listen_ip = "192.168.1.5,10.0.0.1";
    settings.listen_port = 10051;
    build_active_checks_request(&text);
    // Of a list of addresses, only the part before the first comma is sent.
    EXPECT_EQ(text, "{\n\t\"request\":\"active checks\",\n\t\"host\":\"H\",\n\t\"ip\":\"192.168.1.5\",\n"
                    "\t\"port\":10051}");
    // Building the request must not cut the setting itself at the comma.
    EXPECT_EQ(*settings.listen_ip, "192.168.1.5,10.0.0.1");

    settings.listen_ip = "::1";
    settings.listen_port = 10050;
    build_active_checks_request(&text);
    EXPECT_EQ(text, "{\n\t\"request\":\"active checks\",\n\t\"host\":\"H\",\n\t\"ip\":\"::1\"}");
}

TEST_F(ActiveChecks, RefreshSendsTheRequestAndMergesTheReply)
{
    test_server_t server;
    ASSERT_TRUE(server.start(
        {R"({"response":"success","data":[{"key":"agent.ping","delay":"3","lastlogsize":"0","mtime":"0"}]})"}));
    EXPECT_EQ(refresh_active_checks("127.0.0.1", server.port), SUCCEED);
    // Joins the server's thread, which fills `received`, before the test reads it. It also closes
    // the listener, which the refresh below that expects a failure depends on.
    server.finish();
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.received[0], "{\n\t\"request\":\"active checks\",\n\t\"host\":\"H\"}");
    ASSERT_NE(find_check("agent.ping"), nullptr);
    EXPECT_EQ(find_check("agent.ping")->refresh, 3);

    // Nobody listening: FAIL, the list unchanged.
    EXPECT_EQ(refresh_active_checks("127.0.0.1", server.port), FAIL);
    // Unlike a reply that reports failure, a failed connection leaves the checks active, so the
    // agent goes on with what it has.
    EXPECT_EQ(find_check("agent.ping")->status, CHECK_ACTIVE);
    EXPECT_NE(log().find("Get active checks error: "), std::string::npos);
}

// The name and expression are pasted in without escaping, so they must hold no quote or backslash.
std::string rule_json(const std::string& name, const std::string& expression, int type)
{
    return R"({"name":")" + name + R"(","expression":")" + expression + R"(","expression_type":")" +
           std::to_string(type) + R"(","exp_delimiter":"","case_sensitive":"1"})";
}

// The data array is empty, so such a reply brings rules only.
std::string reply_with_rules(const std::vector<std::string>& rules)
{
    std::string reply = R"({"response":"success","data":[],"regexp":[)";
    for (size_t i = 0; i < rules.size(); i++)
        reply.append(i == 0 ? "" : ",").append(rules[i]);
    return reply + "]}";
}

// Searching on from at + 1 counts overlapping hits too: "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Two limits are at work, 2047 bytes for one expression and 1000 rules for the list. Rules past
// them stay in the list with the reason in `refused`.
TEST_F(ActiveChecks, GlobalExpressionsPastTheirLimitsAreSetAsideAndLoggedOnce)
{
    const std::string e_acute = "\xc3\xa9";
    // The limit counts bytes, and e_acute takes two: 2045 + 2 = 2047 still fits, 2046 + 2 = 2048
    // does not.
    std::vector<std::string> rules = {
        rule_json("ok", "^line [0-9]+$", REGEXP_KIND_MATCHES),
        rule_json("edge", std::string(2047, 'x'), REGEXP_KIND_SUBSTRING),
        rule_json("edge_utf8", std::string(2045, 'x') + e_acute, REGEXP_KIND_SUBSTRING),
        rule_json("long_utf8", std::string(2046, 'x') + e_acute, REGEXP_KIND_SUBSTRING),
        rule_json("long", std::string(3000, 'a'), REGEXP_KIND_MATCHES),
    };
    for (int i = 0; i < 10000; i++)
        rules.push_back(rule_json("many", "line", REGEXP_KIND_SUBSTRING));
    const std::string reply = reply_with_rules(rules);
    ASSERT_EQ(parse(reply), SUCCEED);

    const active_regexps_t& list = active_regexp_list();
    ASSERT_EQ(list.count, 10005);
    // The regular expression is compiled once, with the list.
    EXPECT_NE(list.list[0].compiled, nullptr);
    EXPECT_EQ(match_with_regexps(list.list, list.count, "line 12", "@ok", 1), SUCCEED);
    EXPECT_STREQ(list.list[1].expression, std::string(2047, 'x').c_str());
    // "@missing" names no rule and "ok" lacks the '@', so neither has a refusal to report.
    for (const char* usable : {"@ok", "@edge", "@edge_utf8", "@missing", "ok"})
        EXPECT_EQ(global_regexp_refusal(list.list, list.count, usable), nullptr) << usable;
    for (const char* name : {"@long", "@long_utf8"}) {
        const char* why = global_regexp_refusal(list.list, list.count, name);
        ASSERT_NE(why, nullptr) << name;
        EXPECT_NE(std::string(why).find("longer than 2047 bytes"), std::string::npos) << why;
        // For "@long" the text would match even the cut expression, so FAIL shows that a refused
        // rule is not applied in its shortened form.
        EXPECT_EQ(match_with_regexps(list.list, list.count, std::string(3000, 'a').c_str(), name, 1), FAIL);
    }
    // What fits is kept, cut before the character that does not.
    EXPECT_EQ(std::string(list.list[3].expression), std::string(2046, 'x'));
    EXPECT_EQ(std::string(list.list[4].expression), std::string(2047, 'a'));
    // 1000 rules are taken (the three usable ones and 997 of "many"); the rest are set aside,
    // so no text passes "@many" and a check naming it is told why.
    const char* why = global_regexp_refusal(list.list, list.count, "@many");
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("1000 rules"), std::string::npos) << why;
    // The "many" rules start at index 5, so the 997 taken ones end at 5 + 997 - 1 = 1001 and index
    // 1002 is the first refused.
    EXPECT_EQ(list.list[1001].refused, nullptr);
    EXPECT_NE(list.list[1002].refused, nullptr);
    // The text contains "line", which the 997 taken rules look for, but one refused rule under a
    // name is enough to fail the whole name.
    EXPECT_EQ(match_with_regexps(list.list, list.count, "line 1", "@many", 1), FAIL);

    // The server sends the same list at every refresh: logged once.
    ASSERT_EQ(parse(reply), SUCCEED);
    const std::string text = log();
    EXPECT_EQ(count_of(text, R"(global regular expression "long_utf8", "long" not used: its expression is longer)"
                             " than 2047 bytes; checks that name them are not supported"),
              1u)
        << text;
    // 9003 is the two long expressions plus the 10000 - 997 = 9001 "many" rules set aside.
    EXPECT_EQ(count_of(text, "9003 of the 10005 global regular expressions of the list of checks are past the limits"),
              1u);
}

// Besides the limit for one pattern there is a budget for all compiled patterns together, spent in
// list order.
TEST_F(ActiveChecks, GlobalExpressionsTogetherAreHeldToTheirCompiledSize)
{
    // Each under the limit of one pattern; five fit in 32 MiB, the sixth does not.
    const std::string big = "a{2000}";
    // Makes sure that each pattern passes by itself, so that a refusal below can come only from
    // the sum.
    ASSERT_LE(global_regexp_cost(big.c_str(), REGEXP_KIND_MATCHES, 1), REGEX_COMPILE_LIMIT);
    std::vector<std::string> rules;
    for (int i = 0; i < 6; i++)
        rules.push_back(rule_json("big" + std::to_string(i), big, REGEXP_KIND_MATCHES));
    // One refused for its own size takes nothing from the others.
    rules.insert(rules.begin(), rule_json("huge", "(a{1000}){1000}", REGEXP_KIND_MATCHES));
    // With "huge" put in front, big0 to big5 stand at indexes 1 to 6.
    ASSERT_EQ(parse(reply_with_rules(rules)), SUCCEED);
    const active_regexps_t& list = active_regexp_list();
    ASSERT_EQ(list.count, 7);
    // A pattern too large by itself is not marked as refused; it just has no compiled form, and
    // the five that fit after it show that it used none of the budget.
    EXPECT_EQ(list.list[0].refused, nullptr);
    EXPECT_EQ(list.list[0].compiled, nullptr);
    for (int i = 1; i <= 5; i++)
        EXPECT_NE(list.list[i].compiled, nullptr) << i;
    // big5 is the sixth to ask for room and the first that finds none; big4 before it is
    // unaffected.
    EXPECT_NE(global_regexp_refusal(list.list, list.count, "@big5"), nullptr);
    EXPECT_EQ(global_regexp_refusal(list.list, list.count, "@big4"), nullptr);
    // 2000 letters are the shortest text that a{2000} matches, so this proves the compiled pattern
    // works in full.
    EXPECT_EQ(match_with_regexps(list.list, list.count, std::string(2000, 'a').c_str(), "@big4", 1), SUCCEED);
}

}  // namespace
