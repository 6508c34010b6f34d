// Lines per second through a log filter (regexp_filter_passes, as the log checks call it) for
// three typical patterns, and the time per 64 KiB line for ordinary and slow patterns.
// usage: bench_log_filter [seconds per figure, default 2] [rounds per long line, default 20]
//        bench_log_filter --file FILE SECONDS PATTERN...
// The second form reads FILE's lines into memory and prints, for each pattern, the lines per
// second through the filter (best round over the file within SECONDS), the number of lines
// that pass (what grep -E -c counts) and the best round's seconds; the comparison with grep is
// made by bench/regex/filter_vs_grep.py.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vlkcommon/global_regexp.h"
#include "vlkcommon/regex.h"
#include "vlkcommon/result_codes.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Log lines as services write them: a time stamp, a level, a component and a message; one in
// twenty is an error.
std::vector<std::string> make_lines(size_t count)
{
    static const char* const levels[] = {"INFO", "DEBUG", "INFO", "WARN", "INFO"};
    static const char* const parts[] = {"http", "db", "auth", "cache", "queue"};
    std::vector<std::string> lines;
    unsigned seed = 12345;
    for (size_t i = 0; i < count; i++) {
        seed = seed * 1103515245u + 12345u;
        char line[256];
        const bool error = i % 20 == 7;
        std::snprintf(line, sizeof line,
                      "2024-03-%02u 12:%02u:%02u.%03u [%s] %s: request %u from 10.0.%u.%u user=%s took %u ms%s",
                      1 + seed % 28, seed / 7 % 60, seed / 11 % 60, seed % 1000, error ? "ERROR" : levels[seed % 5],
                      parts[seed / 13 % 5], seed % 100000, seed / 17 % 256, seed / 19 % 256,
                      seed % 3 == 0 ? "alice" : "bob", seed % 900, error ? " - connection failed: timeout" : "");
        lines.emplace_back(line);
    }
    return lines;
}

void lines_per_second(const char* pattern, const std::vector<std::string>& lines, double seconds)
{
    size_t done = 0;
    size_t passed = 0;
    const auto started = clock_type::now();
    const auto until = started + std::chrono::duration<double>(seconds);
    regexp_filter_t filter;
    regexp_filter_init(&filter, nullptr, 0, pattern, 1);
    do {
        for (const auto& line : lines) {
            if (regexp_filter_passes(&filter, line.c_str(), line.size()) == SUCCEED)
                passed++;
        }
        done += lines.size();
    } while (clock_type::now() < until);
    regexp_filter_free(&filter);
    const double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
    std::printf("  %-48s %12.0f lines/s  (%.1f%% pass)\n", pattern, static_cast<double>(done) / elapsed,
                100.0 * static_cast<double>(passed) / static_cast<double>(done));
}

void time_per_long_line(const char* pattern, const std::string& line, int rounds)
{
    const auto started = clock_type::now();
    size_t len = 0;
    const char* found = nullptr;
    for (int i = 0; i < rounds; i++)
        found = regex_find_case(line.c_str(), pattern, &len);
    const double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
    std::printf("  %-20s on %-18s %12.6f s per line  (%s)\n", pattern,
                line.back() == 'c' ? "64 KiB a...axc" : line.back() == 'b' ? "64 KiB a...axb" : "64 KiB a...a",
                elapsed / rounds, found != nullptr ? "match" : "no match");
}

std::vector<std::string> read_lines(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos)
            end = all.size();
        lines.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

int filter_file(const char* path, double seconds, char** patterns, int count)
{
    const auto lines = read_lines(path);
    if (lines.empty()) {
        std::fprintf(stderr, "%s: no lines\n", path);
        return 1;
    }
    for (int i = 0; i < count; i++) {
        // The best of the rounds that fit in the time, as for a process timed several times.
        size_t passed = 0;
        double best = 0;
        const auto until = clock_type::now() + std::chrono::duration<double>(seconds);
        // As a log check's pass holds its filter across the lines it reads.
        regexp_filter_t filter;
        regexp_filter_init(&filter, nullptr, 0, patterns[i], 1);
        do {
            const auto started = clock_type::now();
            passed = 0;
            for (const auto& line : lines) {
                if (regexp_filter_passes(&filter, line.c_str(), line.size()) == SUCCEED)
                    passed++;
            }
            const double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
            best = best == 0 ? elapsed : std::min(best, elapsed);
        } while (clock_type::now() < until);
        regexp_filter_free(&filter);
        std::printf("%s\t%.0f\t%zu\t%.6f\n", patterns[i], static_cast<double>(lines.size()) / best, passed, best);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 3 && std::strcmp(argv[1], "--file") == 0)
        return filter_file(argv[2], std::atof(argv[3]), argv + 4, argc - 4);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto lines = make_lines(10000);
    std::printf("log filter, %zu distinct lines of about %zu bytes, one thread:\n", lines.size(), lines[0].size());
    lines_per_second("ERROR", lines, seconds);
    lines_per_second("^2024-03-[0-9]{2} .*\\[(ERROR|WARN)\\]", lines, seconds);
    lines_per_second("user=[a-z]+ .*failed", lines, seconds);

    std::printf("one search over a 64 KiB line:\n");
    const std::string only_a(65535, 'a');
    const std::string a_then_c = std::string(65533, 'a') + "xc";
    const std::string a_then_b = std::string(65533, 'a') + "xb";
    time_per_long_line("xc$", a_then_c, rounds);
    time_per_long_line("[0-9]+ ms", only_a, rounds);
    time_per_long_line("[0-9]{3,}", only_a, rounds);
    time_per_long_line("(a|aa)*c", only_a, rounds);
    time_per_long_line("(a+)+b", only_a, rounds);
    time_per_long_line("(a)\\1*b", a_then_b, rounds);
    // The first cut-off of a pattern takes the whole line limit, later ones its allowance.
    time_per_long_line("(a|aa)*c", a_then_c, 1);
    time_per_long_line("(a+)+b", a_then_b, 1);
    time_per_long_line("(a+)+b", a_then_b, rounds);
    return 0;
}
