#include "velkor_agent/threads.h"

#include <atomic>
#include <csignal>

// The C run-time calls the SIGINT handler on the thread that the console creates for the
// Ctrl event, never inside a worker, so the handler is installed as it is. The run-time
// resets a signal to its default before it calls the handler: it is armed again each time,
// so that a second Ctrl-C during the stop does not kill the process halfway.

namespace {

std::atomic<void (*)(int)> stop_handler{nullptr};

void on_stop_signal(int sig)
{
    std::signal(sig, on_stop_signal);
    if (void (*handler)(int) = stop_handler.load())
        handler(sig);
}

}  // namespace

void block_stop_signals() {}

void install_stop_signal_handler(void (*handler)(int))
{
    stop_handler.store(handler);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
}

// The console's thread belongs to the system; the exit only stops passing signals on.
void end_stop_signal_handler()
{
    stop_handler.store(nullptr);
}
