#include "velkor_agent/threads.h"

#include <csignal>

// The C run-time calls the SIGINT handler on the thread that the console creates for the
// Ctrl event, never inside a worker, so the handler is installed as it is.

void block_stop_signals() {}

void install_stop_signal_handler(void (*handler)(int))
{
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
}
