#include "velkor_agent/threads.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "velkor_agent/agent_run.h"
#include "vlkcommon/console.h"
#include "vlklog/error_text.h"

namespace {

// Guards the end notifications of the thread table and the stop of the sleepers. Never
// destroyed: a thread left running by the exit path may still notify while the process ends.
std::mutex& thread_end_guard = *new std::mutex;
std::condition_variable& thread_end_signal = *new std::condition_variable;
std::mutex& stop_guard = *new std::mutex;
std::condition_variable& stop_signal = *new std::condition_variable;

}  // namespace

bool start_thread(thread_entry_t* entry, thread_function_t function, std::unique_ptr<thread_args_t> args)
{
    try {
        entry->ended.store(false);
        entry->thread = std::thread([entry, function, owned = std::move(args)]() mutable {
            function(std::move(owned));
            {
                std::lock_guard<std::mutex> lock(thread_end_guard);
                entry->ended.store(true);
            }
            thread_end_signal.notify_all();
        });
        return true;
    } catch (const std::system_error& e) {
        console_error("failed to create a thread: %s",
                      system_error_text(static_cast<unsigned long>(e.code().value())));
        return false;
    }
}

int wait_for_any_thread(const thread_entry_t* table, int count)
{
    // An empty table has nothing that could end: the wait fails like a missing entry.
    if (count == 0)
        return -1;
    for (int i = 0; i < count; i++) {
        if (!table[i].thread.joinable())
            return -1;
    }
    std::unique_lock<std::mutex> lock(thread_end_guard);
    for (;;) {
        for (int i = 0; i < count; i++) {
            if (table[i].ended.load())
                return i;
        }
        thread_end_signal.wait(lock);
    }
}

bool join_threads(thread_entry_t* table, int count, std::chrono::steady_clock::time_point deadline)
{
    bool all = true;
    for (int i = count - 1; i >= 0; i--) {
        thread_entry_t& entry = table[i];
        if (!entry.thread.joinable())
            continue;
        {
            std::unique_lock<std::mutex> lock(thread_end_guard);
            if (!thread_end_signal.wait_until(lock, deadline, [&entry] { return entry.ended.load(); })) {
                all = false;
                continue;
            }
        }
        // The body has returned; what is left of the thread is its last notification.
        entry.thread.join();
    }
    return all;
}

bool wait_for_agent_stop(std::chrono::milliseconds pause)
{
    std::unique_lock<std::mutex> lock(stop_guard);
    return stop_signal.wait_for(lock, pause, [] { return agent_running.load() != 1; });
}

void wake_stop_waiters()
{
    // Taking the lock orders the cleared flag before any waiter's next look at it.
    { std::lock_guard<std::mutex> lock(stop_guard); }
    stop_signal.notify_all();
}
