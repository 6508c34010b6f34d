// Event-log check throughput: records per second and CPU per record through the record walk,
// the message building, the filters and the "agent data" documents sent to a monitoring
// server on loopback, with maxlines 1000: first a classic log through the in-memory event-log
// source, then an event channel through the in-memory channel source, and their ratio.
//
//     bench_eventlog [records (200000)] [BufferSize (100)]
//
// The server runs on a thread of its own; the CPU figure is the checking thread's alone.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "support/memory_event_channel.h"
#include "support/memory_eventlog.h"
#include "velkor_agent/active_checks.h"
#include "velkor_agent/active_thread.h"
#include "velkor_agent/agent_settings.h"
#include "velkor_agent/eventlog.h"
#include "velkor_agent/eventlog_channel.h"
#include "velkor_agent/eventlog_channel_source.h"
#include "velkor_agent/eventlog_source.h"
#include "velkor_agent/value_buffer.h"
#include "vlkcommon/result_codes.h"
#include "vlkcomms/comms.h"
#include "vlklog/log.h"

namespace {

// Goes back on every served connection, even when the receive failed; the document itself is not
// parsed.
constexpr const char* REPLY = "{\"response\":\"success\",\"info\":\"processed\"}";

// The clock counts only the calling thread, so both readings of a difference must be taken on the
// thread being measured. The server thread's work then stays out of the figure.
double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Once started, the thread holds a pointer to this object and uses listener and connection on its
// own; only the two atomics are shared while it runs. The object must therefore stay in place
// until finish() has joined the thread.
struct server_t {
    vlk_listener_t listener;
    vlk_connection_t connection;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> documents{0};
    std::thread thread;

    bool start()
    {
        // Takes the first port from 31000 to 31499 that can be listened on. A port of 0 means none
        // yet, and a non-zero one ends the loop.
        for (uint16_t candidate = 31000; candidate < 31500 && port == 0; candidate++) {
            if (vlk_tcp_listen(&listener, "127.0.0.1", candidate) == SUCCEED)
                port = candidate;
        }
        if (port == 0)
            return false;
        thread = std::thread([this] {
            while (vlk_socket_accept(&listener, &connection) == SUCCEED) {
                // Looked at only after a connection is accepted, because the thread blocks in
                // accept. The connection that wakes it for stopping is closed without being
                // counted.
                if (stop.load()) {
                    vlk_socket_close(&connection);
                    break;
                }
                char* data = nullptr;
                // Counted before the reply is sent, so a client that has read the reply finds its
                // document in the count.
                if (vlk_socket_recv(&connection, &data, 0, vlk_deadline_after(10)) != FAIL)
                    documents++;
                vlk_socket_send(&connection, REPLY, SEND_WITH_HEADER, vlk_deadline_after(10));
                vlk_socket_close(&connection);
            }
        });
        return true;
    }

    // Call only after start() has succeeded, since joining a thread that never began throws. The
    // flag is set before the connection is made, so that the thread, woken from accept, sees it
    // and leaves its loop.
    void finish()
    {
        stop.store(true);
        vlk_connection_t poke;
        vlk_socket_connect(&poke, nullptr, "127.0.0.1", port, vlk_deadline_after(3));
        vlk_socket_close(&poke);
        thread.join();
        vlk_listener_close(&listener);
    }
};

void fill_log(long records)
{
    memory_eventlog() = memory_eventlog_t{};
    memory_eventlog().log(u"Bench");
    memory_eventlog().message_files.push_back(
        {u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Bench\\Disk", u"missing.dll;disk.dll"});
    // The id and file name must match those of the records and the registration above, or the
    // message text would not be found.
    memory_eventlog().templates.push_back({u"disk.dll", 0x40000007, u"The device %1 wrote %2 bytes to %3.\r\n"});
    const int types[] = {1, 2, 4, 8, 16};
    for (long i = 0; i < records; i++) {
        eventlog_record_spec_t spec;
        spec.time_generated = 1700000000 + static_cast<uint32_t>(i);
        spec.event_type = static_cast<uint16_t>(types[i % 5]);
        // One record in ten comes from a source without message files: the fallback text.
        const bool fallback = i % 10 == 9;
        // Records 9, 19, 29 and so on take this branch; as 9 % 5 is 4, their type is always 16.
        spec.event_id = fallback ? 1000 : 0x40000007;
        spec.source = fallback ? u"Other" : u"Disk";
        // One string for each placeholder of the template; the third is "sector 77777777".
        spec.strings = {u"\\Device\\Harddisk0", u"4096", u"sector " + std::u16string(8, u'7')};
        memory_eventlog().add(u"Bench", make_eventlog_record(spec));
    }
}

void fill_channel(long records)
{
    memory_channels() = memory_channels_t{};
    memory_channels().channel(u"Bench/Operational");
    memory_channels().templates.push_back({u"Disk", 7, u"The device %1 wrote %2 bytes to %3.\r\n"});
    const uint8_t levels[] = {1, 2, 3, 4, 5};
    for (long i = 0; i < records; i++) {
        memory_channels_t::event_t event;
        event.record.time_created = 1700000000 + i;
        event.record.level = levels[i % 5];
        // Events 3, 10, 17 and so on, one in seven, carry the audit keyword.
        event.record.keywords = i % 7 == 3 ? CHANNEL_KEYWORD_AUDIT_SUCCESS : 0x8000000000000000ull;
        // One event in ten comes from a provider without metadata: the fallback text.
        const bool fallback = i % 10 == 9;
        event.record.event_id = fallback ? 1000 : 7;
        event.record.provider = fallback ? u"Other" : u"Disk";
        event.strings = {u"\\Device\\Harddisk0", u"4096", u"sector " + std::u16string(8, u'7')};
        memory_channels().add(u"Bench/Operational", std::move(event));
    }
}

struct figures_t {
    long passes = 0;
    long documents = 0;
    double wall = 0;
    double cpu = 0;
    bool complete = false;
};

// Runs one check from its initial position until it has passed the given number of records. With
// 200000 records and at most 1000 a pass, that takes at least 200 passes.
figures_t run_check(server_t* server, const char* key, long records)
{
    active_check_t check;
    check.key = check.key_orig = key;
    check.refresh = 1;
    check.status = CHECK_ACTIVE;
    // Set on each run, because the previous one left it at 0.
    settings.buffer_send = 5;
    // The server's counter runs on across both checks, so only the difference belongs to this one.
    const long documents_before = server->documents.load();

    figures_t f;
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    // Each pass takes at most 1000 records (maxlines 1000, refresh 1), as the thread would; it
    // stops whenever the buffer is due, which then goes, and goes on.
    active_pass_t pass;
    pass.stop_when_due = true;
    // The status test ends the loop if the check stops being active; the position then falls short
    // and complete stays false.
    while (check.position.lastlogsize < static_cast<uint64_t>(records) && check.status == CHECK_ACTIVE) {
        // False means the pass stopped for a due buffer: send it and continue with the same pass
        // object, which keeps its progress.
        if (!process_log_check(&check, CHECK_KIND_EVENTLOG, &pass)) {
            send_buffer("127.0.0.1", server->port);
            continue;
        }
        pass = active_pass_t{};
        // The fresh object has lost this setting, so it is made again.
        pass.stop_when_due = true;
        f.passes++;
    }
    // Lets the last, partly filled buffer go at once. It is sent before the clocks are read, so
    // its cost is in the figures.
    settings.buffer_send = 0;
    send_buffer("127.0.0.1", server->port);
    f.cpu = thread_cpu_seconds() - cpu_start;
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    f.documents = server->documents.load() - documents_before;
    f.complete = check.position.lastlogsize == static_cast<uint64_t>(records);
    return f;
}

void print(const char* what, const figures_t& f, long records)
{
    std::printf("%s: %ld records in %ld passes, %ld documents (BufferSize %d)%s\n", what, records, f.passes,
                f.documents, settings.buffer_size, f.complete ? "" : " INCOMPLETE");
    // For example, 0.5 s of CPU for 200000 records gives 2.50 us per record and 400000 records per
    // CPU second.
    std::printf("  %.0f records/s wall, %.2f us CPU per record on the checking thread (%.0f records per CPU second)\n",
                static_cast<double>(records) / f.wall, f.cpu * 1e6 / static_cast<double>(records),
                static_cast<double>(records) / f.cpu);
}

}  // namespace

int main(int argc, char** argv)
{
    const long records = argc > 1 ? std::atol(argv[1]) : 200000;
    settings.hostname = "bench";
    settings.buffer_size = argc > 2 ? std::atoi(argv[2]) : 100;
    settings.buffer_send = 5;
    vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, "bench_eventlog.log");

    install_service(&memory_eventlog_source());
    install_service(&memory_event_channel_source());
    // Both stores are filled before any timing starts, so building the records is not measured.
    fill_log(records);
    fill_channel(records);
    install_eventlog_reader();

    server_t server;
    if (!server.start()) {
        std::fprintf(stderr, "no loopback port\n");
        return 1;
    }
    init_active_metrics();

    // The two keys differ only in the log's name, so both runs use the same filter and maxlines.
    const figures_t classic = run_check(&server, "eventlog[Bench,.,,,,1000]", records);
    const figures_t channel = run_check(&server, "eventlog[Bench/Operational,.,,,,1000]", records);

    // Joins the server thread before main returns; destroying a thread that is still joinable
    // would terminate the process.
    server.finish();
    free_active_metrics();
    free_value_buffer();
    print("eventlog (classic log)", classic, records);
    print("eventlog (event channel)", channel, records);
    // Both runs cover the same number of records, so the ratio of rates is the inverse ratio of
    // CPU times: 2 s classic and 4 s channel give 0.50.
    std::printf("  channel / classic: %.2f (records per CPU second)\n", classic.cpu / channel.cpu);
    // An incomplete run gives exit code 1, so a calling script can tell that the figures do not
    // cover all records.
    return classic.complete && channel.complete ? 0 : 1;
}
