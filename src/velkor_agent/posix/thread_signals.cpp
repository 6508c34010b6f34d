#include "velkor_agent/threads.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <system_error>
#include <thread>

#include "vlkcommon/console.h"
#include "vlklog/error_text.h"

// The stop signals stay blocked in every thread and are taken with sigwait by one thread
// of their own: a handler that interrupted a worker in the middle of a log write would
// wait for that very worker's lock.

namespace {

std::thread signal_thread;
std::atomic<bool> signal_thread_ending{false};

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void block_stop_signals()
{
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void install_stop_signal_handler(void (*handler)(int))
{
    block_stop_signals();
    try {
        signal_thread = std::thread([handler]() {
            const sigset_t set = stop_signals();
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) != 0)
                    continue;
                if (signal_thread_ending.load())
                    return;
                handler(sig);
            }
        });
    } catch (const std::system_error& e) {
        // Without the thread a plain handler is still better than signals that stay blocked.
        console_error("failed to create a thread: %s",
                      system_error_text(static_cast<unsigned long>(e.code().value())));
        std::signal(SIGINT, handler);
        std::signal(SIGTERM, handler);
        const sigset_t set = stop_signals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

void end_stop_signal_handler()
{
    if (!signal_thread.joinable())
        return;
    // A signal of our own ends the thread's sigwait; signals after this one stay pending,
    // blocked in every thread, until the process ends.
    signal_thread_ending.store(true);
    pthread_kill(signal_thread.native_handle(), SIGTERM);
    signal_thread.join();
}
