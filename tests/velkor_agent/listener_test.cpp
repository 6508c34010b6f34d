#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "velkor_agent/agent_run.h"
#include "velkor_agent/listener.h"
#include "velkor_agent/threads.h"

namespace {

TEST(StripRequestLineEnd, RemovesOnlyTrailingCrAndLf)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"agent.ping\n", "agent.ping"},
        {"agent.ping\r\n", "agent.ping"},
        {"agent.ping\n\r\n\r", "agent.ping"},
        {"agent.ping", "agent.ping"},
        {"\r\n", ""},
        {"", ""},
        {"a\nb\n", "a\nb"},
        {" key \t\n", " key \t"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        // The text is cut in place through its buffer, so the std::string keeps its old size;
        // comparing as C strings stops at the new terminator.
        strip_request_line_end(text.data());
        EXPECT_STREQ(text.c_str(), c.out) << "input [" << c.in << "]";
    }
}

void sleep_briefly(std::unique_ptr<thread_args_t> args)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * args->thread_number));
}

// A worker in its pause between rounds, as the collector and the active checks wait.
void pause_until_stop(std::unique_ptr<thread_args_t>)
{
    // False means the pause ran out with no stop requested, so the worker goes into another round.
    while (!wait_for_agent_stop(std::chrono::seconds(60))) {
    }
}

// A stop request does not reach the worker that polls this flag; only setting it lets that worker
// end.
std::atomic<bool> release_stuck{false};

// A worker inside a request that outlasts the exit's bounded wait.
void stuck_in_request(std::unique_ptr<thread_args_t>)
{
    while (!release_stuck.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

constexpr auto JOIN_LIMIT = std::chrono::seconds(20);

class ThreadTable : public ::testing::Test {
protected:
    // The flag outlives a test: left at 0, it would end the next test's pauses at once.
    void TearDown() override { agent_running.store(1); }
};

TEST_F(ThreadTable, WaitReturnsTheThreadThatEndedFirst)
{
    thread_entry_t table[3];
    auto args = std::make_unique<thread_args_t>();
    args->thread_number = 0;
    ASSERT_TRUE(start_thread(&table[0], pause_until_stop, std::move(args)));
    args = std::make_unique<thread_args_t>();
    args->thread_number = 5;
    ASSERT_TRUE(start_thread(&table[2], sleep_briefly, std::move(args)));
    args = std::make_unique<thread_args_t>();
    args->thread_number = 1;
    ASSERT_TRUE(start_thread(&table[1], sleep_briefly, std::move(args)));

    // Row 1 sleeps 20 ms (20 * 1), row 2 100 ms (20 * 5) and row 0 until the stop, so the result
    // is a table index, not the start order.
    EXPECT_EQ(wait_for_any_thread(table, 3), 1);
    request_agent_stop();
    EXPECT_TRUE(join_threads(table, 3, std::chrono::steady_clock::now() + JOIN_LIMIT));
    for (const thread_entry_t& entry : table)
        EXPECT_FALSE(entry.thread.joinable());
}

TEST_F(ThreadTable, AnEntryThatNeverStartedFailsTheWaitAtOnce)
{
    thread_entry_t table[2];
    ASSERT_TRUE(start_thread(&table[0], pause_until_stop, std::make_unique<thread_args_t>()));
    EXPECT_EQ(wait_for_any_thread(table, 2), -1);
    EXPECT_EQ(wait_for_any_thread(table, 0), -1);
    request_agent_stop();
    // The row without a thread is skipped by the joins.
    EXPECT_TRUE(join_threads(table, 2, std::chrono::steady_clock::now() + JOIN_LIMIT));
}

TEST_F(ThreadTable, StopWakesPausesAtOnceAndTheJoinGivesUpOnARequestAtItsDeadline)
{
    thread_entry_t table[3];
    ASSERT_TRUE(start_thread(&table[0], pause_until_stop, std::make_unique<thread_args_t>()));
    ASSERT_TRUE(start_thread(&table[1], stuck_in_request, std::make_unique<thread_args_t>()));
    ASSERT_TRUE(start_thread(&table[2], pause_until_stop, std::make_unique<thread_args_t>()));

    const auto stopped = std::chrono::steady_clock::now();
    request_agent_stop();
    // Both sleepers are out of their 60-second pauses long before a minute is up; the
    // stuck one holds the join only up to the deadline and is left running.
    EXPECT_FALSE(join_threads(table, 3, stopped + std::chrono::milliseconds(1500)));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, JOIN_LIMIT);
    EXPECT_FALSE(table[0].thread.joinable());
    EXPECT_FALSE(table[2].thread.joinable());
    EXPECT_TRUE(table[1].thread.joinable());

    // The worker must be released and joined before the table goes out of scope, since destroying
    // a joinable std::thread terminates the process. Rows 0 and 2, already joined, must not fail
    // this second join.
    release_stuck.store(true);
    EXPECT_TRUE(join_threads(table, 3, std::chrono::steady_clock::now() + JOIN_LIMIT));
}

TEST_F(ThreadTable, PauseRunsItsFullTimeWhileTheAgentRuns)
{
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_agent_stop(std::chrono::milliseconds(100)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    // No thread is waiting here, so setting the flag is enough: the next wait finds it already 0.
    agent_running.store(0);
    EXPECT_TRUE(wait_for_agent_stop(std::chrono::seconds(60)));
}

}  // namespace
