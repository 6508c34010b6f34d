#include <gtest/gtest.h>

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
        strip_request_line_end(text.data());
        EXPECT_STREQ(text.c_str(), c.out) << "input [" << c.in << "]";
    }
}

void sleep_briefly(std::unique_ptr<thread_args_t> args)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * args->thread_number));
}

void wait_for_stop(std::unique_ptr<thread_args_t>)
{
    while (agent_running.load() == 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(ThreadTable, WaitReturnsTheThreadThatEndedFirst)
{
    thread_entry_t table[3];
    auto args = std::make_unique<thread_args_t>();
    args->thread_number = 0;
    ASSERT_TRUE(start_thread(&table[0], wait_for_stop, std::move(args)));
    args = std::make_unique<thread_args_t>();
    args->thread_number = 5;
    ASSERT_TRUE(start_thread(&table[2], sleep_briefly, std::move(args)));
    args = std::make_unique<thread_args_t>();
    args->thread_number = 1;
    ASSERT_TRUE(start_thread(&table[1], sleep_briefly, std::move(args)));

    EXPECT_EQ(wait_for_any_thread(table, 3), 1);
    agent_running.store(0);
    while (!table[0].ended.load() || !table[2].ended.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    agent_running.store(1);
}

TEST(ThreadTable, AnEntryThatNeverStartedFailsTheWaitAtOnce)
{
    thread_entry_t table[2];
    ASSERT_TRUE(start_thread(&table[0], wait_for_stop, std::make_unique<thread_args_t>()));
    EXPECT_EQ(wait_for_any_thread(table, 2), -1);
    EXPECT_EQ(wait_for_any_thread(table, 0), -1);
    agent_running.store(0);
    while (!table[0].ended.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    agent_running.store(1);
}

TEST(WorkerActivity, StoppingAgentRefusesNewWorkAndWaitsForRunningWork)
{
    ASSERT_TRUE(worker_enter());
    EXPECT_FALSE(wait_workers_idle(0));
    worker_leave();
    EXPECT_TRUE(wait_workers_idle(0));

    agent_running.store(0);
    EXPECT_FALSE(worker_enter());
    // A refused worker is not counted.
    EXPECT_TRUE(wait_workers_idle(0));
    agent_running.store(1);
}

}  // namespace
