#pragma once

#include <atomic>
#include <memory>

// Worker threads of the running agent: their start argument, their creation and the count
// of requests in progress that the exit path waits for before it frees shared data.

// The start argument of a worker thread, made by the start-up and owned by the thread:
// its number and its object (none for the collector, the listening vlk_socket_t for a
// listener, one active_server_t for an active-checks thread).
struct thread_args_t {
    int thread_number = 0;
    void* object = nullptr;
};

using thread_function_t = void (*)(std::unique_ptr<thread_args_t> args);

// One row of the thread table. The thread itself is detached: workers that block in accept
// are never joined, the process exit ends them.
struct thread_entry_t {
    bool started = false;
    std::atomic<bool> ended{false};
};

// Starts `function` on a new thread with `args` and records it in `entry`. On failure
// prints "failed to create a thread: %s" with the system error text and returns false.
bool start_thread(thread_entry_t* entry, thread_function_t function, std::unique_ptr<thread_args_t> args);

// Waits without time limit until a thread of the table has ended and returns its index;
// a table with an entry that never started gives -1 at once.
int wait_for_any_thread(const thread_entry_t* table, int count);

// A worker brackets the use of the registry, the aliases and the collectors with these,
// so that the exit path does not free them under its feet. worker_enter() returns false
// (and counts nothing) once the agent is stopping: the worker must not start the work.
bool worker_enter();
void worker_leave();

// The exit path: waits up to `seconds` for every worker to leave; true when none is busy.
bool wait_workers_idle(int seconds);

// Keeps SIGINT and SIGTERM away from the calling thread and the threads it starts later
// (they inherit the mask). Called before the workers start.
void block_stop_signals();

// Calls handler(signal number) for SIGINT and SIGTERM on a thread of its own, where the
// handler may log and end the process like any other code (never inside an interrupted
// thread, whose locks it could wait for).
void install_stop_signal_handler(void (*handler)(int));
