/*
 * Tests how active checks read logs and event logs: key parsing, the limits on one pass, and how
 * values reach the server through the thread's value buffer. Many tests put a fake log, whose
 * position is a line number, into active_log_readers(), then run one check with process_log_check
 * or the whole list with process_active_checks. Settings, readers, check list, value buffer and
 * steady clock are shared state, so each test sets what it needs before its pass, and a changed
 * buffer_size is followed by a freed and newly initialised buffer. Sends go to a local test server
 * or to a port where nobody listens.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "active_test_support.h"
#include "velkor_agent/active_thread.h"
#include "velkor_agent/logfile.h"
#include "vlkcommon/steady_clock.h"

namespace {

// The place of maxlines depends on the kind: it is the fourth parameter of log and logrt but the
// sixth of eventlog, which has severity, source and event identifier before it and no encoding.
// "log[/var/log/x,,,,,]" fails because five commas make six parameters where log takes five.
TEST(LogCheckParams, ValidAndInvalidKeys)
{
    // In rows that expect FAIL the last two numbers are fillers: the loop compares maxlines and
    // mode only after a successful parse.
    const struct {
        const char* key;
        int result;
        int maxlines;
        int mode;
    } cases[] = {
        {"log[/var/log/x]", SUCCEED, 100, LOG_MODE_ALL},
        {"log[/var/log/x,err,utf-8,1000,skip]", SUCCEED, 1000, LOG_MODE_SKIP},
        {"log[/var/log/x,,,1,all]", SUCCEED, 1, LOG_MODE_ALL},
        {"log[/var/log/x,,,,]", SUCCEED, 100, LOG_MODE_ALL},
        {"log[/var/log/x,,,0]", FAIL, 0, 0},
        {"log[/var/log/x,,,1001]", FAIL, 0, 0},
        {"log[/var/log/x,,,abc]", FAIL, 0, 0},
        {"log[/var/log/x,,,,SKIP]", FAIL, 0, 0},
        {"log[/var/log/x,,,,end]", FAIL, 0, 0},
        {"log[/var/log/x,,,,,]", FAIL, 0, 0},
        {"log[]", SUCCEED, 100, LOG_MODE_ALL},  // an empty path is present; reading it fails
        {"log[\"unterminated]", FAIL, 0, 0},
        {"logrt[/var/log/x.*,err,,10]", SUCCEED, 10, LOG_MODE_ALL},
        {"logrt[/a,b,c,d,e,f]", FAIL, 0, 0},
        {"eventlog[System,,,,,1000,skip]", SUCCEED, 1000, LOG_MODE_SKIP},
        {"eventlog[System,,,,,0]", FAIL, 0, 0},
        {"eventlog[System,,,,,,SKIP]", FAIL, 0, 0},
        {"eventlog[System,,,,,,,]", FAIL, 0, 0},
    };
    // An absent or empty maxlines takes this value, which is why "log[/var/log/x]" and
    // "log[/var/log/x,,,,]" both expect 100.
    settings.max_lines_per_second = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        log_check_params_t params;
        const int kind = active_check_kind(c.key);
        // The parser is told the kind and does not work it out here, so a key taken for an
        // ordinary one must stop the test before its result is compared.
        ASSERT_NE(kind, CHECK_KIND_ORDINARY);
        ASSERT_EQ(parse_log_check_params(c.key, kind, &params), c.result);
        if (c.result == SUCCEED) {
            EXPECT_EQ(params.maxlines, c.maxlines);
            EXPECT_EQ(params.mode, c.mode);
        }
    }

    log_check_params_t params;
    // MaxLinesPerSecondLimit raises the highest maxlines.
    const struct {
        int limit;
        const char* key;
        int result;
    } limits[] = {
        {100000, "log[/x,,,100000]", SUCCEED},
        {100000, "logrt[/x,,,100001]", FAIL},
        {100000, "eventlog[System,,,,,20000]", SUCCEED},
        {20000, "log[/x,,,20001]", FAIL},
        {1000, "log[/x,,,1001]", FAIL},
    };
    for (const auto& c : limits) {
        SCOPED_TRACE(c.key);
        // The limit itself is still accepted: 100000 passes under a limit of 100000, while 20001
        // fails under 20000. The same limit holds for all three kinds of key.
        settings.max_lines_per_second_limit = c.limit;
        EXPECT_EQ(parse_log_check_params(c.key, active_check_kind(c.key), &params), c.result);
    }
    // The settings outlive this test, and a later one counts on "logrt[/f,,,1001]" being refused,
    // so the limit goes back to 1000.
    settings.max_lines_per_second_limit = 1000;

    // Quotes keep the comma inside the pattern, so "a,b" stays one parameter and utf-8 is still
    // the third. The encoding comes back in upper case.
    ASSERT_EQ(parse_log_check_params("log[/x,\"a,b\",utf-8]", CHECK_KIND_LOG, &params), SUCCEED);
    EXPECT_EQ(params.path, "/x");
    EXPECT_EQ(params.pattern, "a,b");
    EXPECT_EQ(params.encoding, "UTF-8");
    ASSERT_EQ(parse_log_check_params("eventlog[Application,msg,^Error$,Disk,^7$]", CHECK_KIND_EVENTLOG, &params),
              SUCCEED);
    EXPECT_EQ(params.severity, "^Error$");
    EXPECT_EQ(params.source, "Disk");
    EXPECT_EQ(params.eventid, "^7$");
}

// The opening bracket is part of what is recognised: "log" without one and "logs[" are both
// ordinary keys, although they begin with the same three letters.
TEST(ActiveCheckKind, ByTheKeysFirstCharacters)
{
    EXPECT_EQ(active_check_kind("log[x]"), CHECK_KIND_LOG);
    EXPECT_EQ(active_check_kind("logrt[x]"), CHECK_KIND_LOGRT);
    EXPECT_EQ(active_check_kind("eventlog[x]"), CHECK_KIND_EVENTLOG);
    EXPECT_EQ(active_check_kind("log"), CHECK_KIND_ORDINARY);
    EXPECT_EQ(active_check_kind("logs[x]"), CHECK_KIND_ORDINARY);
}

// A log of numbered lines "line N" read one per call from the position.
struct fake_log_t {
    // With no lines set, every successful read reports the end of the log at once.
    uint64_t lines = 0;
    int calls = 0;
    // All ones means that no read has happened yet. A test that wants to see where its next pass
    // starts puts this value back first.
    uint64_t first_position = ~0ULL;
    // Counted from 0 and compared with the number of calls made before this one, so 1 makes the
    // second read fail. The default -1 matches no call.
    int fail_at_call = -1;

    // The returned function keeps a pointer to this object, so the object must stay in place for
    // as long as the reader is installed. The path in the parameters is ignored: every check that
    // uses the reader sees the same lines and adds to the same call count.
    log_reader_t reader()
    {
        return [this](const log_check_params_t&, unsigned char start_at_end, log_position_t* position,
                      log_read_t* out) {
            uint64_t* lastlogsize = &position->lastlogsize;
            int* mtime = &position->mtime;
            if (calls++ == fail_at_call)
                return FAIL;
            // Going to the end happens before the read below, so a check that starts there finds
            // no line and only has its position moved.
            if (start_at_end != 0)
                *lastlogsize = lines;
            if (first_position == ~0ULL)
                first_position = *lastlogsize;
            if (*lastlogsize < lines) {
                out->text = "line " + std::to_string(*lastlogsize);
                ++*lastlogsize;
                *mtime = 1000 + static_cast<int>(*lastlogsize);
            }
            return SUCCEED;
        };
    }
};

class LogCheck : public ActiveTest {
protected:
    // One fake serves both log and logrt checks, so calls adds up the reads of all of them. Each
    // check still has its own position.
    fake_log_t file;

    void SetUp() override
    {
        ActiveTest::SetUp();
        active_log_readers().log = file.reader();
        active_log_readers().logrt = file.reader();
        // Event log checks have no reader unless a test installs one. One test relies on this to
        // see such a check disabled.
        active_log_readers().eventlog = nullptr;
    }

    void TearDown() override
    {
        // The installed readers point into this fixture, so they are removed before it is
        // destroyed.
        active_log_readers() = log_readers_t{};
        ActiveTest::TearDown();
    }

    // A position of 0 stands for a new check and sets start_at_end. Tests that want a check
    // already under way pass 1 or more.
    active_check_t make_check(const char* key, int refresh, uint64_t lastlogsize = 0)
    {
        active_check_t check;
        check.key = key;
        check.key_orig = key;
        check.refresh = refresh;
        check.position.lastlogsize = lastlogsize;
        check.start_at_end = lastlogsize == 0 ? 1 : 0;
        return check;
    }
};

// The allowance is maxlines times refresh, here 100 * 30 = 3000 values sent. Lines that the filter
// drops do not count as sent, so a second allowance of 4 * 3000 = 12000 reads ends a pass that
// matches almost nothing.
TEST_F(LogCheck, OnePassSendsAtMostMaxlinesTimesRefreshAndReadsAtMostFourTimesThat)
{
    // Large enough that neither pass is cut short by a full buffer, which leaves the two
    // allowances as the reason to stop. The 20000 lines likewise outlast the 12000 reads.
    settings.buffer_size = 65535;
    free_value_buffer();
    init_value_buffer();
    thread_value_buffer()->lastsent = steady_seconds();
    file.lines = 20000;

    // Every line passes: 3000 sent.
    active_check_t all = make_check("log[/f,,,100]", 30, 1);
    EXPECT_TRUE(process_log_check(&all, CHECK_KIND_LOG));
    EXPECT_EQ(thread_value_buffer()->count, 3000);
    EXPECT_EQ(all.position.lastlogsize, 3001u);

    // A filter that almost nothing passes: 12000 read.
    active_check_t rare = make_check("log[/f,line 1999$,,100]", 30, 1);
    const int before = thread_value_buffer()->count;
    EXPECT_TRUE(process_log_check(&rare, CHECK_KIND_LOG));
    EXPECT_EQ(rare.position.lastlogsize, 12001u);
    EXPECT_EQ(thread_value_buffer()->count - before, 1);
    const pending_value_t& v = thread_value_buffer()->values[static_cast<size_t>(before)];
    EXPECT_EQ(v.value, "line 1999");
    EXPECT_EQ(v.lastlogsize, 2000u);
    EXPECT_EQ(v.persistent, 1);
    EXPECT_EQ(rare.status, CHECK_ACTIVE);
}

TEST_F(LogCheck, FullBufferOfPersistentValuesStopsThePassAndTheNextOneResumes)
{
    settings.buffer_size = 6;  // room for 3 persistent values
    free_value_buffer();
    init_value_buffer();
    thread_value_buffer()->lastsent = steady_seconds();
    file.lines = 10;

    active_check_t check = make_check("logrt[/f]", 1, 2);
    check.position.mtime = 5;
    // False tells the caller that the pass stopped for lack of room and the check is not finished.
    // The mtime of 5 set above is a number the fake never gives, so the 1005 below must come from
    // this pass.
    EXPECT_FALSE(process_log_check(&check, CHECK_KIND_LOGRT));
    // Lines 2, 3, 4 were taken; line 5 was refused and will be read again.
    EXPECT_EQ(thread_value_buffer()->count, 3);
    EXPECT_EQ(check.position.lastlogsize, 5u);
    EXPECT_EQ(check.position.mtime, 1005);
    EXPECT_EQ(thread_value_buffer()->values[2].mtime, 1005);

    // The buffer went out; the next pass starts at the refused line.
    for (pending_value_t& value : thread_value_buffer()->values)
        value = pending_value_t{};
    // Both counters have to go back: with persistent_count still at 3 the next pass would be
    // refused its first line.
    thread_value_buffer()->count = 0;
    thread_value_buffer()->persistent_count = 0;
    file.first_position = ~0ULL;
    EXPECT_FALSE(process_log_check(&check, CHECK_KIND_LOGRT));
    EXPECT_EQ(file.first_position, 5u);
    EXPECT_EQ(thread_value_buffer()->values[0].value, "line 5");
}

TEST_F(LogCheck, EveryDelayRunsACheckAtMostOnceASecond)
{
    // A delay of 0, a negative one or a non-number was due on every loop; a huge one overflowed
    // the next-check time and was due at once again.
    const char* delays[] = {"0", "-5", "abc", "1x", "2147483647", "2147483648", "99999999999999999999",
                            "-2147483648"};
    for (const char* delay : delays) {
        SCOPED_TRACE(delay);
        init_active_metrics();
        // The fake has no lines in this test, so one run of the check is exactly one read and
        // calls counts the runs.
        file.calls = 0;
        std::string reply = std::string(R"({"response":"success","data":[{"key":"log[/f]","delay":")") + delay +
                            R"(","lastlogsize":"1","mtime":"0"}]})";
        ASSERT_EQ(parse_list_of_checks(reply.data()), SUCCEED);
        // One run, and one more for each change of the second that the passes span; a check
        // due on every pass would run 50 times.
        const int64_t first_second = steady_seconds();
        for (int pass = 0; pass < 50; pass++)
            process_active_checks("127.0.0.1", 1);
        const int64_t seconds = steady_seconds() - first_second;
        EXPECT_GE(file.calls, 1);
        EXPECT_LE(file.calls, 1 + seconds);
    }
}

// At namespace scope, so that the clock function below can read it without a capture and a test
// can move time by assigning to it.
int64_t fake_steady = 0;

// Installs a steady clock that a test moves by hand, and restores the real one.
struct fake_steady_clock_t {
    // The guard is a member and is installed before this body runs; the start time is set right
    // after it. Destroying the object puts the real clock back.
    explicit fake_steady_clock_t(int64_t start) { fake_steady = start; }
    service_guard_t<steady_clock_api_t> guard{steady_clock_api_t{[] { return fake_steady; }}};
};

// Intervals are measured on the steady clock, and the times reported to the server come from the
// wall clock. With the steady clock held near 1000, a value stamped from the wrong one misses by
// far more than the tolerance of 5 seconds.
TEST_F(LogCheck, ChecksAndSendsFollowTheSteadyClockWhileValuesCarryWallClockTime)
{
    // Far from the wall clock's seconds since 1970, so that mixing the two clocks shows.
    fake_steady_clock_t clock(1000);
    settings.buffer_send = 5;
    free_value_buffer();
    init_value_buffer();
    // Initialising the buffer counts as a send at the current steady time, so the clock has to be
    // replaced before this.
    EXPECT_EQ(thread_value_buffer()->lastsent, 1000);
    file.lines = 3;

    // Three lines for the first check (four reads), none left for the second (one read).
    add_check("log[/f]", "log[/f]", 10, 0, 0);
    // A 32-bit sum of 1000 and 2147483647 would not fit; the next check is expected at 2147484647.
    add_check("log[/g]", "log[/g]", INT_MAX, 3, 0);
    process_active_checks("127.0.0.1", 1);
    EXPECT_EQ(file.calls, 5);
    EXPECT_EQ(active_check_list()[0].nextcheck, 1010);
    // In 64 bits the next check of the longest delay lies ahead instead of wrapping.
    EXPECT_EQ(active_check_list()[1].nextcheck, 1000 + static_cast<int64_t>(INT_MAX));

    ASSERT_EQ(thread_value_buffer()->count, 3);
    const auto wall = static_cast<int64_t>(std::time(nullptr));
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(thread_value_buffer()->values[static_cast<size_t>(i)].clock.sec, wall, 5);
    }

    // One second early nothing is read. At 1010 the first check is due and makes a single read
    // that finds the end, taking calls from 5 to 6, while the second check lies far ahead.
    fake_steady = 1009;
    process_active_checks("127.0.0.1", 1);
    EXPECT_EQ(file.calls, 5);
    fake_steady = 1010;
    process_active_checks("127.0.0.1", 1);
    EXPECT_EQ(file.calls, 6);
    EXPECT_EQ(get_min_nextcheck(), 1020);

    // The batch leaves BufferSend seconds of the steady clock after the last send, stamped with
    // the wall clock.
    test_server_t server;
    ASSERT_TRUE(server.start({R"({"response":"success"})"}));
    // The clock is moved back on purpose. The last send counts as 1000 and buffer_send is 5, so at
    // 1004 the call succeeds but keeps all three values, and at 1005 it sends them.
    fake_steady = 1004;
    EXPECT_EQ(send_buffer("127.0.0.1", server.port), SUCCEED);
    EXPECT_EQ(thread_value_buffer()->count, 3);
    fake_steady = 1005;
    EXPECT_EQ(send_buffer("127.0.0.1", server.port), SUCCEED);
    server.finish();
    EXPECT_EQ(thread_value_buffer()->count, 0);
    EXPECT_EQ(thread_value_buffer()->lastsent, 1005);
    ASSERT_EQ(server.received.size(), 1u);
    const std::string& document = server.received[0];
    // Each value has a clock member too, so the search runs from the back to find the document's
    // own stamp. The 8 added below skips the quoted name and its colon.
    const size_t at = document.rfind("\"clock\":");
    ASSERT_NE(at, std::string::npos) << document;
    EXPECT_NEAR(std::stoll(document.substr(at + 8)), static_cast<int64_t>(std::time(nullptr)), 5) << document;
}

// The "value" members of the documents a server received, in order.
std::vector<std::string> sent_values(const std::vector<std::string>& documents)
{
    std::vector<std::string> values;
    for (const std::string& document : documents) {
        // A plain text search rather than a JSON parser: it skips the 9 characters of the opening
        // and reads up to the next quote, so the values must not contain quotes. An empty document
        // adds nothing.
        for (size_t at = document.find("\"value\":\""); at != std::string::npos;
             at = document.find("\"value\":\"", at + 1)) {
            const size_t start = at + 9;
            values.push_back(document.substr(start, document.find('"', start) - start));
        }
    }
    return values;
}

// In the first case ten lines and the two allowed by maxlines 2 make 12 values, or four batches of
// 3 that run across both checks. In the second, five unsupported keys give five values that are
// not persistent, sent as 2, 2 and 1.
TEST_F(LogCheck, APassSendsTheBufferWheneverItIsDueAndGoesOnWithNothingLost)
{
    // Room for 3 persistent values, or 2 values in all.
    const struct {
        int buffer_size;
        std::vector<const char*> keys;
        std::vector<std::string> values;
        size_t documents;
    } cases[] = {
        {6, {"log[/f]", "logrt[/g,,,2]"},
         {"line 0", "line 1", "line 2", "line 3", "line 4", "line 5", "line 6", "line 7", "line 8", "line 9",
          "line 0", "line 1"},
         4},
        {2, {"nokey.a", "nokey.b", "nokey.c", "nokey.d", "nokey.e"},
         {"VLK_NOTSUPPORTED", "VLK_NOTSUPPORTED", "VLK_NOTSUPPORTED", "VLK_NOTSUPPORTED", "VLK_NOTSUPPORTED"},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys[0]);
        settings.buffer_size = c.buffer_size;
        free_value_buffer();
        init_active_metrics();
        // Counting from now keeps the batch from becoming due by age, so a full buffer is what
        // causes the sends within the pass.
        thread_value_buffer()->lastsent = steady_seconds();
        file.lines = 10;
        for (const char* key : c.keys)
            add_check(key, key, 1, 0, 0);

        test_server_t server;
        ASSERT_TRUE(server.start(std::vector<std::string>(c.documents, R"({"response":"success"})")));
        process_active_checks("127.0.0.1", server.port);
        // What a whole batch left behind goes with the thread's next send.
        settings.buffer_send = 0;
        EXPECT_EQ(send_buffer("127.0.0.1", server.port), SUCCEED);
        // Connections that carry nothing, for the replies a faulty pass did not ask for: the
        // server never waits for them, and records empty documents instead.
        for (size_t i = 0; i < c.documents; i++) {
            vlk_connection_t s;
            vlk_socket_connect(&s, nullptr, "127.0.0.1", server.port, vlk_deadline_after(1));
            vlk_socket_close(&s);
        }
        server.finish();
        const std::vector<std::string>& documents = server.received;
        ASSERT_EQ(documents.size(), c.documents);
        EXPECT_EQ(sent_values(documents), c.values);
        // Every document but the last went out as a full batch.
        for (size_t i = 0; i + 1 < documents.size(); i++)
            EXPECT_EQ(sent_values({documents[i]}).size(), static_cast<size_t>(c.buffer_size == 6 ? 3 : 2)) << i;
        // The next case again needs a send interval that does not run out during its pass.
        settings.buffer_send = 5;
    }
}

// Uses the plain fixture because the real file readers are under test. Half of a buffer of 10
// takes 5 persistent values, so 200 lines make 40 documents.
TEST_F(ActiveTest, ALogFileReadInStopsForTheBufferGivesEveryLineOnce)
{
    // The file stays open while the buffer goes, and the pass reads on where it stopped.
    const std::string path = std::string("active_pass_") + std::to_string(std::time(nullptr)) + ".log";
    {
        // Binary mode writes \r\n as exactly two bytes on every platform, which the byte count at
        // the end of the test depends on.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 200; i++)
            std::fprintf(f, "line %d\r\n", i);
        std::fclose(f);
    }
    install_log_readers();
    settings.buffer_size = 10;
    free_value_buffer();
    init_value_buffer();
    thread_value_buffer()->lastsent = steady_seconds();
    const std::string key = "log[" + path + ",,,1000]";
    add_check(key.c_str(), key.c_str(), 1, 0, 0);

    test_server_t server;
    ASSERT_TRUE(server.start(std::vector<std::string>(40, R"({"response":"success"})")));
    process_active_checks("127.0.0.1", server.port);
    settings.buffer_send = 0;
    send_buffer("127.0.0.1", server.port);
    // One empty connection for each reply, so that the server can finish even if the pass sent
    // fewer documents than expected. The documents left empty by these are dropped before the
    // comparison.
    for (int i = 0; i < 40; i++) {
        vlk_connection_t s;
        vlk_socket_connect(&s, nullptr, "127.0.0.1", server.port, vlk_deadline_after(1));
        vlk_socket_close(&s);
    }
    server.finish();
    active_log_readers() = log_readers_t{};
    std::remove(path.c_str());

    std::vector<std::string> expected;
    for (int i = 0; i < 200; i++)
        expected.push_back("line " + std::to_string(i));
    std::vector<std::string> documents;
    for (const std::string& document : server.received) {
        if (!document.empty())
            documents.push_back(document);
    }
    EXPECT_EQ(documents.size(), 40u);
    EXPECT_EQ(sent_values(documents), expected);
    // For a real file the position is a byte offset: ten lines of 8 bytes, ninety of 9 and a
    // hundred of 10, line ends included, make 1890.
    EXPECT_EQ(active_check_list()[0].position.lastlogsize, 10u * 8 + 90u * 9 + 100u * 10);
}

TEST_F(LogCheck, APassWhoseSendFailsGoesOnAsTheBufferAllows)
{
    // Nobody listens: the log check stops at half the buffer and keeps its place, and that
    // ends the pass (the check after it waits for a pass with room).
    settings.buffer_size = 6;
    free_value_buffer();
    init_value_buffer();
    thread_value_buffer()->lastsent = steady_seconds();
    file.lines = 10;
    add_check("log[/f]", "log[/f]", 1, 0, 0);
    add_check("nokey.a", "nokey.a", 1, 0, 0);
    process_active_checks("127.0.0.1", 1);
    EXPECT_EQ(active_check_list()[0].position.lastlogsize, 3u);
    EXPECT_EQ(thread_value_buffer()->count, 3);
    EXPECT_EQ(thread_value_buffer()->persistent_count, 3);
    // Neither next check time moves, so both checks are still due on the next pass. Setting a new
    // time for the first would make its unread lines wait out a full delay.
    EXPECT_EQ(active_check_list()[0].nextcheck, 0);
    EXPECT_EQ(active_check_list()[1].nextcheck, 0);
    EXPECT_NE(log().find("Send value error: [connect] "), std::string::npos);
    EXPECT_NE(log().find("buffer is full, cannot store persistent value"), std::string::npos);
}

TEST_F(LogCheck, SkipModeStartsAtTheEndOnlyForANewCheck)
{
    file.lines = 5;
    active_check_t fresh = make_check("log[/f,,,,skip]", 1, 0);
    EXPECT_TRUE(process_log_check(&fresh, CHECK_KIND_LOG));
    EXPECT_EQ(thread_value_buffer()->count, 0);
    EXPECT_EQ(fresh.position.lastlogsize, 5u);
    // The flag has to be cleared by the first pass. If it stayed set, the second pass would jump
    // from 5 to 7 and lose the two new lines.
    EXPECT_EQ(fresh.start_at_end, 0);

    file.lines = 7;
    EXPECT_TRUE(process_log_check(&fresh, CHECK_KIND_LOG));
    EXPECT_EQ(thread_value_buffer()->count, 2);

    // Mode all reads a new check from its position, 0 included.
    active_check_t all = make_check("log[/f,,,,all]", 1, 0);
    EXPECT_TRUE(process_log_check(&all, CHECK_KIND_LOG));
    EXPECT_EQ(all.position.lastlogsize, 7u);
    // Two values from the skip check and seven from this one, which ignores start_at_end because
    // its mode is all.
    EXPECT_EQ(thread_value_buffer()->count, 9);
}

TEST_F(LogCheck, BadParametersOrAFailedReadDisableTheCheckAndReportIt)
{
    file.lines = 3;
    const struct {
        const char* key;
        int kind;
        int fail_at_call;
    } cases[] = {
        {"log[/f,,,,,]", CHECK_KIND_LOG, -1},
        {"log[/f,,,0]", CHECK_KIND_LOG, -1},
        {"logrt[/f,,,1001]", CHECK_KIND_LOGRT, -1},
        {"log[/f,,,,SKIP]", CHECK_KIND_LOG, -1},
        {"eventlog[System,,,,,,SKIP]", CHECK_KIND_EVENTLOG, -1},
        {"log[/f]", CHECK_KIND_LOG, 1},                  // the second read fails
        {"eventlog[System]", CHECK_KIND_EVENTLOG, -1},  // no event log reader here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Values of the previous row are dropped, so the last entry in the buffer belongs to this
        // row.
        thread_value_buffer()->count = 0;
        file.calls = 0;
        file.fail_at_call = c.fail_at_call;
        active_check_t check = make_check(c.key, 1, 1);
        check.position.mtime = 9;
        // A disabled check is finished as far as the pass is concerned, so the result is true;
        // false is kept for a full buffer.
        EXPECT_TRUE(process_log_check(&check, c.kind));
        EXPECT_EQ(check.status, CHECK_NOT_SUPPORTED);
        const value_buffer_t* buf = thread_value_buffer();
        ASSERT_GE(buf->count, 1);
        // The row whose second read fails has already stored a line, so the report is looked up as
        // the last value and not as the first.
        const pending_value_t& last = buf->values[static_cast<size_t>(buf->count - 1)];
        EXPECT_EQ(last.value, "VLK_NOTSUPPORTED");
        EXPECT_EQ(last.key, c.key);
        EXPECT_EQ(last.persistent, 0);
        EXPECT_EQ(last.lastlogsize, check.position.lastlogsize);
        // The mtime goes to the server for logrt alone; the other kinds report 0 even though the
        // check holds 9.
        EXPECT_EQ(last.mtime, c.kind == CHECK_KIND_LOGRT ? 9 : 0);
        EXPECT_NE(log().find(std::string("Active check [") + c.key + "] is not supported. Disabled."),
                  std::string::npos);
    }
}

TEST_F(LogCheck, EventRecordsAreFilteredBySeverityNameSourceAndIdentifier)
{
    struct event_t {
        int type;
        const char* source;
        unsigned long id;
    };
    const std::vector<event_t> events = {{16, "Security", 4625}, {1, "Disk", 7}, {16, "Other", 4625},
                                         {2, "Security", 4625}, {16, "Security", 1}};
    size_t next = 0;
    // Events come in order from next and the stored position is not looked at, so the check's
    // starting position of 1 skips nothing. Each event sets the position to its number counted
    // from 1.
    active_log_readers().eventlog = [&](const log_check_params_t&, unsigned char, log_position_t* position,
                                        log_read_t* out) {
        uint64_t* lastlogsize = &position->lastlogsize;
        if (next < events.size()) {
            out->text = "record";
            out->timestamp = 1700000000;
            out->event_type = events[next].type;
            out->source = events[next].source;
            out->eventid = events[next].id;
            next++;
            *lastlogsize = next;
        }
        return SUCCEED;
    };
    // Of the five events only the first passes all three filters. The third has another source,
    // the fourth is a warning, the fifth has another identifier, and the second differs in all
    // three. The word failure matches the severity name "Failure Audit" without regard to case.
    active_check_t check = make_check("eventlog[Security,,failure,Security,^4625$]", 1, 1);
    EXPECT_TRUE(process_log_check(&check, CHECK_KIND_EVENTLOG));
    ASSERT_EQ(thread_value_buffer()->count, 1);
    const pending_value_t& v = thread_value_buffer()->values[0];
    EXPECT_EQ(v.severity, 7);
    EXPECT_EQ(v.eventid, 4625);
    EXPECT_EQ(v.source, std::optional<std::string>("Security"));
    EXPECT_EQ(v.timestamp, 1700000000);
    EXPECT_EQ(v.lastlogsize, 1u);
    // Dropped events also move the position, so they are not read again, while the value keeps the
    // 1 of its own event.
    EXPECT_EQ(check.position.lastlogsize, 5u);
}

TEST_F(LogCheck, ACheckNamingASetAsideGlobalExpressionIsNotSupported)
{
    const char* kind_and_case = R"("exp_delimiter":"","case_sensitive":"1")";
    std::string reply = std::string(R"({"response":"success","data":[],"regexp":[)") +
                        R"({"name":"ok","expression":"^line [0-9]$","expression_type":"3",)" + kind_and_case +
                        R"(},{"name":"long","expression":")" + std::string(2100, 'l') +
                        R"(","expression_type":"0",)" + kind_and_case + "}]}";
    // One expression that is too long does not make the whole list fail. It is set aside under its
    // name, and the checks that use that name are reported later.
    ASSERT_EQ(parse_list_of_checks(reply.data()), SUCCEED);
    file.lines = 3;
    const struct {
        const char* key;
        int kind;
        // For an unsupported check the one value is the VLK_NOTSUPPORTED report, not a log line.
        int values;       // sent in the pass
        bool supported;
    } cases[] = {
        {"log[/f,@ok]", CHECK_KIND_LOG, 3, true},
        {"log[/f,@absent]", CHECK_KIND_LOG, 0, true}, // a name without rules lets no line through
        {"log[/f,@long]", CHECK_KIND_LOG, 1, false},
        {"logrt[/f,@long]", CHECK_KIND_LOGRT, 1, false},
        {"eventlog[System,,@long]", CHECK_KIND_EVENTLOG, 1, false},
    };
    active_log_readers().eventlog = file.reader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        thread_value_buffer()->count = 0;
        active_check_t check = make_check(c.key, 1, 0);
        check.start_at_end = 0;
        EXPECT_TRUE(process_log_check(&check, c.kind));
        EXPECT_EQ(check.status, c.supported ? CHECK_ACTIVE : CHECK_NOT_SUPPORTED);
        const value_buffer_t* buf = thread_value_buffer();
        ASSERT_EQ(buf->count, c.values);
        if (!c.supported) {
            EXPECT_EQ(buf->values[0].value, "VLK_NOTSUPPORTED");
            EXPECT_NE(log().find(std::string("Active check [") + c.key +
                                 "] names the global regular expression \"long\", which is not used: its expression"
                                 " is longer than 2047 bytes"),
                      std::string::npos);
        }
    }
}

// Types 0 and 4 share the code for information. An unknown type such as 32 is passed on as its own
// code with the name "Unknown".
TEST(EventlogSeverity, TableOfEventTypes)
{
    const struct {
        int type;
        int code;
        const char* name;
    } cases[] = {{0, 1, "Information"}, {1, 4, "Error"},          {2, 2, "Warning"},
                 {4, 1, "Information"}, {8, 8, "Success Audit"}, {16, 7, "Failure Audit"},
                 {32, 32, "Unknown"}};
    for (const auto& c : cases) {
        int code = 0;
        const char* name = nullptr;
        eventlog_severity(c.type, &code, &name);
        EXPECT_EQ(code, c.code) << c.type;
        EXPECT_STREQ(name, c.name) << c.type;
    }
}

}  // namespace
