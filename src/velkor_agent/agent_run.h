#pragma once

#include <atomic>

// 1 while the agent runs; request_agent_stop clears it, and every worker loop looks at it
// once per round.
extern std::atomic<int> agent_running;

// The one way to stop the running agent, from any thread and any number of times: clears
// agent_running and wakes every worker out of its wait (the sleepers out of their pauses,
// the listeners out of their accept). The service stop, the console signals and a worker
// that leaves its loop all come through here; the thread that runs run_agent then ends the
// process through vlk_on_exit.
void request_agent_stop();

// What a worker calls when it leaves its loop: stops the others like request_agent_stop, but
// is no stop request, so that run_agent reports a worker that ended without one.
void worker_left_loop();

// Starts the running agent (log, listening sockets, collectors, registrations, worker
// threads) and waits until any worker ends; the process ends through vlk_on_exit.
[[noreturn]] void run_agent();

// The single exit path of the running agent: stops and joins the workers (a request in
// progress gets Timeout + 1 s), then frees the shared data, logs the stop message, closes
// the log and exits with status 0.
[[noreturn]] void vlk_on_exit();

// The service control handler brackets its work with these: the exit path does not end the
// process while a control is being answered (a stop is reported "stopped" a second after
// the workers were woken, and a process gone before that breaks the manager's call). The
// exit waits for the release at most EXIT_HOLD_LIMIT.
void hold_agent_exit();
void release_agent_exit();

// For the thread that hands the process over to the service control manager: once the
// dispatcher returns (the service reported "stopped"), the exit path of a started agent may
// still be joining its threads, and a return from main would pull the static data away
// under them. Blocks until that exit path ends the process; returns at once when the agent
// never started.
void wait_for_agent_exit();

// SIGINT and SIGTERM of a console run: logs and requests the stop.
void console_signal_handler(int sig);
