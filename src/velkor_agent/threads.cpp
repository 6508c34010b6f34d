#include "velkor_agent/threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "velkor_agent/agent_run.h"
#include "vlkcommon/console.h"
#include "vlklog/error_text.h"

namespace {

// Guards the end notifications of the thread table. Never destroyed: detached threads may
// still notify while the process runs its exit.
std::mutex& thread_end_guard = *new std::mutex;
std::condition_variable& thread_end_signal = *new std::condition_variable;

// Requests in progress; see worker_enter.
std::atomic<int> busy_workers{0};

}  // namespace

bool start_thread(thread_entry_t* entry, thread_function_t function, std::unique_ptr<thread_args_t> args)
{
    try {
        std::thread worker([entry, function, owned = std::move(args)]() mutable {
            function(std::move(owned));
            {
                std::lock_guard<std::mutex> lock(thread_end_guard);
                entry->ended.store(true);
            }
            thread_end_signal.notify_all();
        });
        worker.detach();
        entry->started = true;
        return true;
    } catch (const std::system_error& e) {
        console_error("failed to create a thread: %s",
                      system_error_text(static_cast<unsigned long>(e.code().value())));
        return false;
    }
}

int wait_for_any_thread(const thread_entry_t* table, int count)
{
    for (int i = 0; i < count; i++) {
        if (!table[i].started)
            return -1;
    }
    std::unique_lock<std::mutex> lock(thread_end_guard);
    for (;;) {
        for (int i = 0; i < count; i++) {
            if (table[i].ended.load())
                return i;
        }
        // An empty table has nothing that could end: the wait fails like a missing entry.
        if (count == 0)
            return -1;
        thread_end_signal.wait(lock);
    }
}

bool worker_enter()
{
    // Counted before the flag is read, and the exit path clears the flag before it reads
    // the count: one of the two always sees the other.
    busy_workers.fetch_add(1);
    if (agent_running.load() != 1) {
        busy_workers.fetch_sub(1);
        return false;
    }
    return true;
}

void worker_leave()
{
    busy_workers.fetch_sub(1);
}

bool wait_workers_idle(int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (busy_workers.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
