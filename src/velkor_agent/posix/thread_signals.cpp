#include "velkor_agent/threads.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <system_error>
#include <thread>

#include "vlkcommon/console.h"
#include "vlklog/error_text.h"

// The stop signals stay blocked in every thread and are taken with sigwait by one thread
// of their own: a handler that interrupted a worker in the middle of a log write would
// wait for that very worker's lock.

namespace {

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
        std::thread([handler]() {
            const sigset_t set = stop_signals();
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) == 0)
                    handler(sig);
            }
        }).detach();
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
