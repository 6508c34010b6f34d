/*
 * Checks the named mutex through its create, lock, unlock and destroy calls: on an empty object,
 * within one thread, between threads and between two handles of the same name. Threads in one
 * process stand in for separate processes, and shared atomics record who got in. A handle is null
 * before creation, after destruction and after being moved from, and the tests use that to see who
 * owns the mutex.
 */
#include "vlklog/named_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "test_process.h"

namespace {

// A mutex that was never created can go through the same calls as a real one, so callers need no
// check of their own; destroying it counts as success.
TEST(NamedMutex, EmptyMutexOperationsDoNothing)
{
    named_mutex_t mutex;
    named_mutex_lock(&mutex);
    named_mutex_unlock(&mutex);
    named_mutex_unlock(&mutex);
    EXPECT_TRUE(named_mutex_destroy(&mutex));
    EXPECT_EQ(nullptr, mutex.handle);
}

TEST(NamedMutex, CreateLockUnlockDestroy)
{
    named_mutex_t mutex;
    ASSERT_TRUE(named_mutex_create(&mutex, u"VLK_TEST_MUTEX_BASIC"));
    ASSERT_NE(nullptr, mutex.handle);
    named_mutex_lock(&mutex);
    // The owning thread may lock again, as with a Windows mutex.
    named_mutex_lock(&mutex);
    // Two locks need two unlocks before the mutex is free again.
    named_mutex_unlock(&mutex);
    named_mutex_unlock(&mutex);
    EXPECT_TRUE(named_mutex_destroy(&mutex));
    EXPECT_EQ(nullptr, mutex.handle);
    // After the first destroy the handle is null, so a second one is the empty case and succeeds.
    EXPECT_TRUE(named_mutex_destroy(&mutex));
}

TEST(NamedMutex, ThreadsSharingOneMutexExcludeEachOther)
{
    named_mutex_t mutex;
    ASSERT_TRUE(named_mutex_create(&mutex, u"VLK_TEST_MUTEX_THREADS"));
    // A read-modify-write with a pause in it loses updates unless the lock excludes.
    int counter = 0;
    // Counts the threads between lock and unlock. fetch_add returns the value before the addition,
    // so anything but 0 means that another thread is inside.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                named_mutex_lock(&mutex);
                if (inside.fetch_add(1) != 0)
                    overlapped = true;
                // counter is a plain int, so the mutex alone protects it. If two threads both read
                // 7, both store 8 and one update is lost; with exclusion, 4 threads of 50 rounds
                // reach 200.
                const int seen = counter;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                counter = seen + 1;
                inside.fetch_sub(1);
                named_mutex_unlock(&mutex);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(200, counter);
    EXPECT_TRUE(named_mutex_destroy(&mutex));
}

// Two handles of one name stand for two processes: holding one blocks the other.
TEST(NamedMutex, SameNameExcludesAcrossHandles)
{
    named_mutex_t first;
    named_mutex_t second;
    ASSERT_TRUE(named_mutex_create(&first, u"VLK_TEST_MUTEX_SHARED"));
    ASSERT_TRUE(named_mutex_create(&second, u"VLK_TEST_MUTEX_SHARED"));
    named_mutex_t other;
    ASSERT_TRUE(named_mutex_create(&other, u"VLK_TEST_MUTEX_OTHER"));

    // Taken before the waiter starts, so the waiter cannot get the shared name first.
    named_mutex_lock(&first);
    std::atomic<bool> got_second{false};
    std::atomic<bool> got_other{false};
    // The waiter takes the unrelated name first, which must work while first is held, and then
    // blocks on second until the main thread lets go.
    std::thread waiter([&] {
        named_mutex_lock(&other);
        got_other = true;
        named_mutex_unlock(&other);
        named_mutex_lock(&second);
        got_second = true;
        named_mutex_unlock(&second);
    });
    // The limit makes a blocked mutex show up as a failed check instead of an endless wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!got_other.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // EXPECT and not ASSERT from here to the join: returning early would destroy a running
    // std::thread, which ends the process.
    EXPECT_TRUE(got_other.load()) << "a different name is a different mutex";
    // Time for the waiter to go on to the second handle and, were it free, take it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(got_second.load()) << "the same name must be held by one owner";
    // Has to come before the join, because the waiter is blocked on this name and would never
    // finish.
    named_mutex_unlock(&first);
    waiter.join();
    EXPECT_TRUE(got_second.load());

    EXPECT_TRUE(named_mutex_destroy(&first));
    EXPECT_TRUE(named_mutex_destroy(&second));
    EXPECT_TRUE(named_mutex_destroy(&other));
}

TEST(NamedMutex, MovedMutexHasOneOwner)
{
    named_mutex_t mutex;
    ASSERT_TRUE(named_mutex_create(&mutex, u"VLK_TEST_MUTEX_MOVE"));
    named_mutex_t moved = std::move(mutex);
    // The source gives up its handle, so just the new object has something to destroy.
    EXPECT_EQ(nullptr, mutex.handle);
    ASSERT_NE(nullptr, moved.handle);
    EXPECT_TRUE(named_mutex_destroy(&moved));
}

TEST(NamedMutex, UnlockWithoutOwningEndsTheProcessNamingTheCaller)
{
    // The mutex is created but never locked, so the unlock has to fail. The expected text names
    // this test file, so the reported position is that of the calling code and not of the mutex's
    // own source.
    EXPECT_EXIT(
        {
            named_mutex_t mutex;
            if (named_mutex_create(&mutex, u"VLK_TEST_MUTEX_NOT_OWNED"))
                named_mutex_unlock(&mutex);
        },
        ::testing::ExitedWithCode(exit_code_minus_one()),
        R"(\[file:'.*named_mutex_test\.cpp',line:\w+\] unlock failed: \[0x\w+\] )");
}

} // namespace
