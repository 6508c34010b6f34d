// The time of one pass of a log and of a logrt check over a file of complete lines, as the
// active checks run it: one call per line from the stored position until the end; then the
// CPU time per line of a whole log check pass with maxlines at the number of lines (the read,
// the filter, the values into the buffer and the "agent data" documents whenever the buffer is
// due, without the network), with no filter and with one. (Under Wine the C runtime's clock()
// counts wall time in milliseconds.)
// usage: bench_log_pass [lines per pass, default 1000] [passes, default 20]
// Built for win64 too, to be run under Wine by hand.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <ctime>

#include "velkor_agent/active_checks.h"
#include "velkor_agent/active_thread.h"
#include "velkor_agent/logfile.h"
#include "velkor_agent/value_buffer.h"
#include "vlkcommon/result_codes.h"
#include "velkor_agent/agent_settings.h"

namespace {

using clock_type = std::chrono::steady_clock;

double cpu_seconds()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// One pass of a log check over the whole file; the buffer's documents are built and dropped
// where the thread would send them. The CPU seconds it took, and in *documents those of the
// documents alone.
double check_pass(const std::string& key, long long* lines_passed, double* documents)
{
    init_active_metrics();
    add_check(key.c_str(), key.c_str(), 1, 0, 0);
    active_check_t& check = active_check_list()[0];
    active_pass_t pass;
    pass.stop_when_due = true;
    long long passed = 0;
    *documents = 0;
    const double start = cpu_seconds();
    while (!process_log_check(&check, CHECK_KIND_LOG, &pass)) {
        value_buffer_t* buf = thread_value_buffer();
        std::string document;
        const double document_start = cpu_seconds();
        build_agent_data(buf, precise_time_t{0, 0}, &document);
        *documents += cpu_seconds() - document_start;
        passed += buf->count;
        for (int i = 0; i < buf->count; i++)
            buf->values[static_cast<size_t>(i)] = pending_value_t{};
        buf->count = 0;
        buf->persistent_count = 0;
    }
    end_log_readers_pass();
    const double cpu = cpu_seconds() - start;
    *lines_passed = passed + thread_value_buffer()->count;
    free_active_metrics();
    free_value_buffer();
    return cpu;
}

// Reads lines until the end of the file; the number read.
template <typename Reader>
long long one_pass(Reader read)
{
    long long lines = 0;
    for (;;) {
        std::optional<std::string> value;
        if (read(&value) != SUCCEED || !value)
            break;
        lines++;
    }
    end_log_pass();
    return lines;
}

}  // namespace

int main(int argc, char** argv)
{
    const long long lines = argc > 1 ? std::atoll(argv[1]) : 1000;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 20;

    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "bench_log_pass";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "app.log").string();
    {
        FILE* out = std::fopen(path.c_str(), "wb");
        for (long long i = 0; i < lines; i++)
            std::fprintf(out, "2024-03-01 12:00:00.%03lld [INFO] http: request %08lld from 10.0.0.1 took 12 ms\n",
                         i % 1000, i);
        std::fclose(out);
    }
    const std::string pattern = (dir / "app\\.log").string();

    for (const char* kind : {"log", "logrt"}) {
        double best = 1e30;
        double total = 0;
        long long read = 0;
        for (int p = 0; p < passes; p++) {
            uint64_t lastlogsize = 0;
            int mtime = 0;
            log_follow_t follow;
            const auto start = clock_type::now();
            if (std::string(kind) == "log") {
                read = one_pass([&](std::optional<std::string>* value) {
                    return process_log(path.c_str(), &lastlogsize, value, "", 0);
                });
            } else {
                // The first call finds the file by its name and mtime; the rest follow it.
                read = one_pass([&](std::optional<std::string>* value) {
                    return process_logrt(pattern.c_str(), &lastlogsize, &mtime, value, "", 0, &follow);
                });
            }
            const double us = std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
            best = std::min(best, us);
            total += us;
        }
        std::printf("%-5s pass of %lld lines: best %.0f us, mean %.0f us, %.2f us per line (best)\n", kind, read,
                    best, total / passes, best / static_cast<double>(read));
    }

    // The whole check, as the thread runs it with maxlines at the file's lines.
    install_log_readers();
    settings.buffer_size = 100;
    settings.max_lines_per_second_limit = 100000;
    settings.hostname = "bench";
    const std::string maxlines = std::to_string(std::min(lines, 100000LL));
    for (const char* filter : {"", "request [0-9]+ from 10\\."}) {
        const std::string key = "log[" + path + "," + filter + ",," + maxlines + "]";
        double best = 1e30;
        double best_documents = 0;
        long long passed = 0;
        for (int p = 0; p < passes; p++) {
            double documents = 0;
            const double cpu = check_pass(key, &passed, &documents);
            if (cpu < best) {
                best = cpu;
                best_documents = documents;
            }
        }
        const double n = static_cast<double>(lines);
        std::printf("check pass, maxlines %s, filter '%s': %lld values, best %.0f us CPU, %.2f us per line "
                    "(%.2f without the documents)\n",
                    maxlines.c_str(), filter, passed, best * 1e6, best * 1e6 / n, (best - best_documents) * 1e6 / n);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
