#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "active_test_support.h"
#include "velkor_agent/value_buffer.h"
#include "vlkcommon/steady_clock.h"

namespace {

class ValueBuffer : public ActiveTest {
protected:
    // A port nobody listens on: sends fail, so values stay in the buffer.
    uint16_t dead_port = 1;

    void SetUp() override
    {
        ActiveTest::SetUp();
        settings.buffer_size = 4;
        settings.buffer_send = 5;
        // The buffer of the fixture was made with the default size.
        free_value_buffer();
        init_value_buffer();
        // A fresh buffer is not due before BufferSend seconds have passed.
        thread_value_buffer()->lastsent = steady_seconds();
    }

    // A trailing '*' on the key stores a persistent value.
    int store(std::string key)
    {
        unsigned char persistent = 0;
        if (!key.empty() && key.back() == '*') {
            key.pop_back();
            persistent = 1;
        }
        pending_value_t value;
        value.host = "H";
        value.key = key;
        value.value = "v";
        value.persistent = persistent;
        return process_value(std::move(value));
    }

    std::vector<std::string> keys() const
    {
        std::vector<std::string> out;
        const value_buffer_t* buf = thread_value_buffer();
        for (int i = 0; i < buf->count; i++) {
            const pending_value_t& v = buf->values[static_cast<size_t>(i)];
            out.push_back(v.key + (v.persistent != 0 ? "*" : ""));
        }
        return out;
    }
};

TEST_F(ValueBuffer, FullBufferRemovesTheOldestOfTheSameKeyElseTheOldestOrdinary)
{
    // Keys with a '*' are persistent values.
    const struct {
        std::vector<std::string> before;
        std::string added;
        std::vector<std::string> after;
    } cases[] = {
        {{"a", "b", "a", "c"}, "a", {"b", "a", "c", "a"}},
        {{"a", "b", "a", "c"}, "d", {"b", "a", "c", "d"}},
        // An ordinary value replaces the oldest of its key even when that one is persistent.
        {{"l*", "b", "c", "d"}, "l", {"b", "c", "d", "l"}},
        // A persistent value pushes out the oldest ordinary one, never a persistent one.
        {{"l*", "b", "l", "d"}, "l*", {"l*", "l", "d", "l*"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.added);
        free_value_buffer();
        init_value_buffer();
        thread_value_buffer()->lastsent = steady_seconds();
        for (const std::string& key : c.before)
            ASSERT_EQ(store(key), SUCCEED);
        ASSERT_EQ(store(c.added), SUCCEED);
        EXPECT_EQ(keys(), c.after);
        EXPECT_EQ(thread_value_buffer()->count, 4);
    }
    // Removing never lowers the persistent count.
    EXPECT_EQ(thread_value_buffer()->persistent_count, 2);
}

TEST_F(ValueBuffer, PersistentValuesTakeAtMostHalfTheBuffer)
{
    EXPECT_EQ(store("log*"), SUCCEED);
    EXPECT_EQ(store("log*"), SUCCEED);
    EXPECT_EQ(store("log*"), FAIL);
    EXPECT_NE(log().find("buffer is full, cannot store persistent value"), std::string::npos);
    EXPECT_EQ(thread_value_buffer()->count, 2);
    EXPECT_EQ(store("x"), SUCCEED);
    EXPECT_EQ(thread_value_buffer()->persistent_count, 2);
}

TEST_F(ValueBuffer, DocumentLayoutAndOptionalMembers)
{
    value_buffer_t buf;
    buf.values.resize(2);
    buf.count = 2;
    buf.values[0].host = "H";
    buf.values[0].key = "k";
    buf.values[0].value = "text";
    buf.values[0].lastlogsize = 120;
    buf.values[0].clock = {100, 5};
    pending_value_t& e = buf.values[1];
    e.host = "H";
    e.key = "eventlog[System]";
    e.value = "a \"quoted\"\nline";
    e.lastlogsize = 18446744073709551615ULL;
    e.mtime = 3;
    e.timestamp = 1700000000;
    e.source = "Disk";
    e.severity = 4;
    e.eventid = 7;
    e.clock = {200, 0};

    std::string text;
    build_agent_data(&buf, precise_time_t{101, 7}, &text);
    EXPECT_EQ(text,
              "{\n"
              "\t\"request\":\"agent data\",\n"
              "\t\"data\":[\n"
              "\t\t{\n"
              "\t\t\t\"host\":\"H\",\n"
              "\t\t\t\"key\":\"k\",\n"
              "\t\t\t\"value\":\"text\",\n"
              "\t\t\t\"lastlogsize\":120,\n"
              "\t\t\t\"clock\":100,\n"
              "\t\t\t\"ns\":5},\n"
              "\t\t{\n"
              "\t\t\t\"host\":\"H\",\n"
              "\t\t\t\"key\":\"eventlog[System]\",\n"
              "\t\t\t\"value\":\"a \\\"quoted\\\"\\nline\",\n"
              "\t\t\t\"lastlogsize\":18446744073709551615,\n"
              "\t\t\t\"mtime\":3,\n"
              "\t\t\t\"timestamp\":1700000000,\n"
              "\t\t\t\"source\":\"Disk\",\n"
              "\t\t\t\"severity\":4,\n"
              "\t\t\t\"eventid\":7,\n"
              "\t\t\t\"clock\":200,\n"
              "\t\t\t\"ns\":0}],\n"
              "\t\"clock\":101,\n"
              "\t\"ns\":7}");

    buf.count = 0;
    build_agent_data(&buf, precise_time_t{1, 2}, &text);
    EXPECT_EQ(text, "{\n\t\"request\":\"agent data\",\n\t\"data\":[],\n\t\"clock\":1,\n\t\"ns\":2}");
}

TEST_F(ValueBuffer, BatchLeavesAfterBufferSendSecondsAndAFailedSendKeepsIt)
{
    settings.buffer_size = 100;
    free_value_buffer();
    init_value_buffer();
    value_buffer_t* buf = thread_value_buffer();
    const int64_t now = steady_seconds();
    buf->lastsent = now - 2;
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(store("k"), SUCCEED);
    EXPECT_EQ(send_buffer("127.0.0.1", dead_port), SUCCEED);
    EXPECT_EQ(buf->count, 10);
    EXPECT_NE(log().find("Will not send now."), std::string::npos);

    // Due, but nobody listens: everything stays, lastsent too.
    buf->lastsent = now - 5;
    EXPECT_EQ(send_buffer("127.0.0.1", dead_port), FAIL);
    EXPECT_EQ(buf->count, 10);
    EXPECT_EQ(buf->lastsent, now - 5);
    EXPECT_NE(log().find("Send value error: [connect] "), std::string::npos);

    test_server_t server;
    ASSERT_TRUE(server.start({R"({"response":"success","info":"processed: 10"})"}));
    EXPECT_EQ(send_buffer("127.0.0.1", server.port), SUCCEED);
    server.finish();
    ASSERT_EQ(server.received.size(), 1u);
    size_t values = 0;
    for (size_t at = server.received[0].find("\"key\":\"k\""); at != std::string::npos;
         at = server.received[0].find("\"key\":\"k\"", at + 1))
        values++;
    EXPECT_EQ(values, 10u);
    EXPECT_EQ(buf->count, 0);
    EXPECT_GE(buf->lastsent, now);
    EXPECT_NE(log().find("Info from server: processed: 10"), std::string::npos);
    EXPECT_NE(log().find("OK"), std::string::npos);
}

TEST_F(ValueBuffer, NoReplyKeepsTheLogValuesForTheNextSend)
{
    for (const char* key : {"a*", "x", "b*", "y"})
        ASSERT_EQ(store(key), SUCCEED);
    value_buffer_t* buf = thread_value_buffer();
    buf->lastsent = steady_seconds() - 5;
    const int64_t lastsent = buf->lastsent;
    test_server_t server;
    ASSERT_TRUE(server.start({TEST_SERVER_NO_REPLY, R"({"response":"success"})"}));

    // The document went out, but no answer came: the log values may not have arrived.
    EXPECT_EQ(send_buffer("127.0.0.1", server.port), FAIL);
    EXPECT_EQ(keys(), (std::vector<std::string>{"a*", "b*"}));
    EXPECT_EQ(buf->persistent_count, 2);
    EXPECT_GT(buf->lastsent, lastsent);

    // The next batch sends them again.
    buf->lastsent = lastsent;
    EXPECT_EQ(send_buffer("127.0.0.1", server.port), SUCCEED);
    server.finish();
    ASSERT_EQ(server.received.size(), 2u);
    EXPECT_NE(server.received[1].find("\"key\":\"a\""), std::string::npos);
    EXPECT_NE(server.received[1].find("\"key\":\"b\""), std::string::npos);
    EXPECT_EQ(server.received[1].find("\"key\":\"x\""), std::string::npos);
    EXPECT_EQ(buf->count, 0);
    EXPECT_EQ(buf->persistent_count, 0);
}

TEST_F(ValueBuffer, RefusedOrUnreadableReplyStillEmptiesTheBuffer)
{
    for (const char* reply : {R"({"response":"failed"})", "garbage"}) {
        SCOPED_TRACE(reply);
        ASSERT_EQ(store("log*"), SUCCEED);
        ASSERT_EQ(store("x"), SUCCEED);
        thread_value_buffer()->lastsent = 0;
        test_server_t server;
        ASSERT_TRUE(server.start({reply}));
        EXPECT_EQ(send_buffer("127.0.0.1", server.port), SUCCEED);
        server.finish();
        EXPECT_EQ(thread_value_buffer()->count, 0);
        EXPECT_EQ(thread_value_buffer()->persistent_count, 0);
        EXPECT_NE(log().find("NOT OK"), std::string::npos);
    }
}

TEST_F(ValueBuffer, HalfFullOfPersistentValuesSendsAtOnce)
{
    ASSERT_EQ(store("log*"), SUCCEED);
    test_server_t server;
    ASSERT_TRUE(server.start({R"({"response":"success"})"}));
    // The second persistent value fills half the buffer; the next send goes though BufferSend
    // has not passed.
    ASSERT_EQ(store("log*"), SUCCEED);
    EXPECT_TRUE(buffer_due(thread_value_buffer(), steady_seconds()));
    EXPECT_EQ(send_buffer("127.0.0.1", server.port), SUCCEED);
    EXPECT_EQ(store("x"), SUCCEED);
    server.finish();
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(thread_value_buffer()->count, 1);
    EXPECT_EQ(thread_value_buffer()->persistent_count, 0);
}

TEST(CheckResponse, OnlyExactSuccessPasses)
{
    const struct {
        const char* reply;
        int result;
    } cases[] = {
        {R"({"response":"success"})", SUCCEED},
        {R"({ "response" : "success", "info":"x" })", SUCCEED},
        {R"({"response":"Success"})", FAIL},
        {R"({"response":"failed"})", FAIL},
        {R"({"info":"success"})", FAIL},
        {"success", FAIL},
        {"", FAIL},
    };
    for (const auto& c : cases) {
        std::string text = c.reply;
        EXPECT_EQ(check_response(text.data()), c.result) << c.reply;
    }
}

}  // namespace
