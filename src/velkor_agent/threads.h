#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

// Worker threads of the running agent: their start argument, their creation, the wait for the
// first one that ends, the wakeable pause of the sleepers and the joins of the exit path.

// The start argument of a worker thread, made by the start-up and owned by the thread:
// its number and its object (none for the collector, the listening vlk_listener_t for a
// listener, one active_server_t for an active-checks thread).
struct thread_args_t {
    int thread_number = 0;
    void* object = nullptr;
};

using thread_function_t = void (*)(std::unique_ptr<thread_args_t> args);

// One row of the thread table: the joinable thread and whether its body has returned. Rows
// are never moved while their thread runs; a row whose thread is still joinable must be
// joined (join_threads) or left to the process exit.
struct thread_entry_t {
    std::thread thread;
    std::atomic<bool> ended{false};
};

// Starts `function` on a new thread with `args` and records it in `entry`. On failure
// prints "failed to create a thread: %s" with the system error text and returns false.
bool start_thread(thread_entry_t* entry, thread_function_t function, std::unique_ptr<thread_args_t> args);

// Waits without time limit until a thread of the table has ended and returns its index;
// a table with an entry that never started (or an empty table) gives -1 at once.
int wait_for_any_thread(const thread_entry_t* table, int count);

// Joins the started threads of the table in reverse order of start, waiting for each no
// later than `deadline`. True when every one was joined; false leaves the rest running.
bool join_threads(thread_entry_t* table, int count, std::chrono::steady_clock::time_point deadline);

// Pauses the calling worker for `pause`, or less when the agent stops meanwhile; true when
// the agent is stopping. request_agent_stop wakes every pause at once.
bool wait_for_agent_stop(std::chrono::milliseconds pause);

// Wakes every thread that waits in wait_for_agent_stop; called after agent_running is cleared.
void wake_stop_waiters();

// Keeps SIGINT and SIGTERM away from the calling thread and the threads it starts later
// (they inherit the mask). Called before the workers start.
void block_stop_signals();

// Calls handler(signal number) for SIGINT and SIGTERM outside any worker, where the handler
// may log and request the stop like any other code (never inside an interrupted thread,
// whose locks it could wait for).
void install_stop_signal_handler(void (*handler)(int));

// Ends what install_stop_signal_handler started, on the exit path after the workers are gone.
void end_stop_signal_handler();
