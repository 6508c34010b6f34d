// The time of one pass of a log and of a logrt check over a file of complete lines, as the
// active checks run it: one call per line from the stored position until the end.
// usage: bench_log_pass [lines per pass, default 1000] [passes, default 20]
// Built for win64 too, to be run under Wine by hand.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "velkor_agent/active_checks.h"
#include "velkor_agent/logfile.h"
#include "vlkcommon/result_codes.h"

namespace {

using clock_type = std::chrono::steady_clock;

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
    std::filesystem::remove_all(dir);
    return 0;
}
