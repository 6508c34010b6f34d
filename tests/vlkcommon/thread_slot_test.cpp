/*
 * Checks that a slot keeps a separate value for each thread and passes it to the clean-up function
 * when that thread ends. The clean-up adds to two shared totals, which the main thread compares
 * after joining.
 */
#include "vlkcommon/thread_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vlkcommon/result_codes.h"

namespace {

// Atomic because threads that end at the same time run the clean-up concurrently.
std::atomic<int> cleaned_sum{0};
std::atomic<int> cleanups{0};

void count_cleanup(void* value)
{
    cleaned_sum += *static_cast<int*>(value);
    cleanups++;
    delete static_cast<int*>(value);
}

TEST(ThreadSlot, CleanupRunsAtThreadEndWithThatThreadsValue)
{
    thread_slot_t slot{};
    ASSERT_EQ(thread_slot_create(&slot, count_cleanup), SUCCEED);
    EXPECT_EQ(thread_slot_get(slot), nullptr);

    std::vector<std::thread> threads;
    for (int i = 1; i <= 4; i++) {
        threads.emplace_back([&slot, i] {
            EXPECT_EQ(thread_slot_get(slot), nullptr);
            // The slot's clean-up deletes this value, so the thread must not.
            auto* value = new int(i);
            EXPECT_EQ(thread_slot_set(slot, value), SUCCEED);
            EXPECT_EQ(thread_slot_get(slot), value);
        });
    }
    // A thread that stores nothing gets no clean-up call.
    threads.emplace_back([&slot] { EXPECT_EQ(thread_slot_get(slot), nullptr); });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(cleanups.load(), 4);
    EXPECT_EQ(cleaned_sum.load(), 1 + 2 + 3 + 4);
    // The main thread's value was never touched by the others.
    EXPECT_EQ(thread_slot_get(slot), nullptr);
}

} // namespace
