#pragma once

#include <atomic>

// 1 while the agent runs; whoever stops first sets it to 0, and every worker loop
// looks at it once per round.
extern std::atomic<int> agent_running;

// Starts the running agent (log, listening sockets, collectors, registrations, worker
// threads) and waits until any worker ends; the process ends through vlk_on_exit.
[[noreturn]] void run_agent();

// The single exit path of the running agent: logs the stop message, closes the log,
// releases the registries and exits with status 0.
[[noreturn]] void vlk_on_exit();

// SIGINT and SIGTERM of a console run: logs and ends the process through vlk_on_exit.
void console_signal_handler(int sig);
