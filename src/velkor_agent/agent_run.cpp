#include "velkor_agent/agent_run.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "velkor_agent/active_thread.h"
#include "velkor_agent/agent_settings.h"
#include "velkor_agent/collector.h"
#include "velkor_agent/eventlog.h"
#include "velkor_agent/listener.h"
#include "velkor_agent/logfile.h"
#include "velkor_agent/pause_point.h"
#include "velkor_agent/settings.h"
#include "velkor_agent/threads.h"
#include "vlkcollect/cpu_collector.h"
#include "vlkcollect/perf_collector.h"
#include "vlkcommon/alias.h"
#include "vlkcommon/console.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/version.h"
#include "vlkcomms/comms.h"
#include "vlklog/log.h"
#include "vlkitems/registry.h"

std::atomic<int> agent_running{1};

namespace {

// What the wait reports when it fails (a thread that could not be created).
constexpr unsigned long WAIT_FAILED_CODE = 0xFFFFFFFFUL;
// A request in progress gets this much longer than its own time-out to finish before the
// exit path gives up freeing what the request may still read.
constexpr int EXIT_GRACE_SECONDS = 1;

// Rows are never moved while their threads run, and the table is never destroyed: a thread
// left running by the exit path is still joinable when the process ends.
thread_entry_t* thread_table = nullptr;
int thread_count = 0;
std::atomic<bool> agent_started{false};

// Controls being answered by the service control handler; see hold_agent_exit.
std::atomic<int> exit_holds{0};
// Longer than the handler's one-second pause before it reports "stopped".
constexpr auto EXIT_HOLD_LIMIT = std::chrono::seconds(5);

void wait_for_exit_holds()
{
    const auto deadline = std::chrono::steady_clock::now() + EXIT_HOLD_LIMIT;
    while (exit_holds.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Owned for the life of the process: the listeners only borrow its sockets.
vlk_listener_t listen_sock;
// Set once the listening sockets are open, so that a stop request from another thread
// (the service control handler) knows whether there is anything to wake.
std::atomic<bool> listeners_open{false};

// Set by every stop that was asked for (the service stop, the console signals, the exit path).
// The workers clear agent_running on their way out as well, so the flag alone cannot tell a
// requested stop from a worker that ended on its own.
std::atomic<bool> stop_requested{false};

void stop_workers()
{
    agent_running.store(0);
    wake_stop_waiters();
    if (listeners_open.load())
        vlk_socket_wake_listeners(&listen_sock);
}

}  // namespace

void request_agent_stop()
{
    stop_requested.store(true);
    stop_workers();
}

void worker_left_loop()
{
    stop_workers();
}

void run_agent()
{
    agent_started.store(true);
    const bool to_file = settings.log_file.has_value() && !settings.log_file->empty();
    vlk_log_configure(log_config_t{.file_size_mb = settings.log_file_size});
    vlk_log_open(to_file ? LOG_TARGET_FILE : LOG_TARGET_EVENTLOG, settings.debug_level,
                 to_file ? settings.log_file->c_str() : nullptr);

    vlk_log(LOGLVL_ALWAYS, "Starting Velkor Agent [%s]. Velkor %s (revision %s).",
            settings.hostname ? settings.hostname->c_str() : "", VLK_VERSION, VLK_REVISION);

    if (settings.start_agents != 0) {
        if (vlk_tcp_listen(&listen_sock, settings.listen_ip ? settings.listen_ip->c_str() : nullptr,
                           static_cast<uint16_t>(settings.listen_port)) != SUCCEED) {
            vlk_log(LOGLVL_CRITICAL, "listener failed: %s", vlk_socket_error_text());
            std::exit(1);
        }
        listeners_open.store(true);
        // A stop requested while the sockets were being opened found nothing to wake.
        if (agent_running.load() != 1)
            vlk_socket_wake_listeners(&listen_sock);
    }

    init_collector_data();
    init_perf_collector(true);
    register_perf_counters();
    register_user_parameters();
    register_aliases();
    free_setting_lists();
    install_log_readers();
    install_eventlog_reader();

    // Collector, listeners, then one row per active server.
    const int listeners = settings.start_agents;
    thread_count = 1 + listeners + static_cast<int>(settings.active_servers.size());
    thread_table = new thread_entry_t[static_cast<size_t>(thread_count)];

    block_stop_signals();
    int next = 0;
    auto args = std::make_unique<thread_args_t>();
    args->thread_number = next;
    start_thread(&thread_table[next], run_collector, std::move(args));
    next++;
    for (int i = 0; i < listeners; i++, next++) {
        args = std::make_unique<thread_args_t>();
        args->thread_number = next;
        args->object = &listen_sock;
        start_thread(&thread_table[next], passive_listener_loop, std::move(args));
    }
    for (active_server_t& server : settings.active_servers) {
        args = std::make_unique<thread_args_t>();
        args->thread_number = next;
        args->object = &server;
        start_thread(&thread_table[next], active_checks_worker, std::move(args));
        next++;
    }

    install_stop_signal_handler(console_signal_handler);

    const int ended = wait_for_any_thread(thread_table, thread_count);

    // A requested stop is the normal way out and says nothing; only a worker that ended (or
    // never started) without one is reported.
    if (!stop_requested.load()) {
        const unsigned long code = ended < 0 ? WAIT_FAILED_CODE : static_cast<unsigned long>(ended);
        vlk_log(LOGLVL_CRITICAL, "One thread has terminated unexpectedly (code:%lu). Exiting ...", code);
        console_error("ERROR [file:%s,line:%d] Something impossible has just happened.", __FILE__, __LINE__);
        request_agent_stop();
    }

    vlk_on_exit();
}

void vlk_on_exit()
{
    vlk_log(LOGLVL_DEBUG, "vlk_on_exit() called");

    // Every worker is woken out of its wait and leaves its loop; a request in progress is
    // given its own time-out and a second to finish.
    request_agent_stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.timeout + EXIT_GRACE_SECONDS);
    const bool joined = join_threads(thread_table, thread_count, deadline);
    end_stop_signal_handler();

    // Only with every worker gone is nothing left that reads the shared data. A request that
    // is still running keeps it: the process exit takes it away together with the thread.
    if (joined) {
        registry_free();
        alias_list_free();
        release_collector_state();
        shutdown_perf_collector();
    }

    wait_for_exit_holds();
    vlk_log(LOGLVL_ALWAYS, "Velkor Agent stopped. Velkor %s (revision %s).", VLK_VERSION, VLK_REVISION);
    vlk_log_close();
    pause_point();

    std::fflush(nullptr);
    // Threads left running after the bounded wait must not see the static destructors pull
    // their data away, so the process ends without them.
    std::_Exit(0);
}

void hold_agent_exit()
{
    exit_holds.fetch_add(1);
}

void release_agent_exit()
{
    exit_holds.fetch_sub(1);
}

void wait_for_agent_exit()
{
    if (!agent_started.load())
        return;
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

void console_signal_handler(int sig)
{
    if (sig != SIGINT && sig != SIGTERM)
        return;
    vlk_log(LOGLVL_ALWAYS, "Got signal. Exiting ...");
    request_agent_stop();
}
