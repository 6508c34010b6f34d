// What one pattern costs: the agent's estimate and whether it takes the pattern, and the time
// and peak memory of one search through the agent (regex_find: estimate, compile unless
// refused, search) or of the engine alone (regcomp and regexec, as before the estimate). One
// pattern per process, so that the peak memory is that pattern's; bench/regex/compile_cost.py
// runs the table.
//
// usage: bench_regex_compile agent|engine PATTERN [TEXT]
//        bench_regex_compile largest TEMPLATE      (TEMPLATE holds %d: the largest count accepted)
// TEXT "c*N" stands for N copies of the character c (default "b").

#include <regex.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peak_memory.h"
#include "vlkcommon/regex.h"

namespace {

constexpr int FLAGS = REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE;

std::string make_text(const char* spec)
{
    const char* star = std::strstr(spec, "*");
    if (star == spec + 1)
        return std::string(static_cast<size_t>(std::atol(star + 1)), spec[0]);
    return spec;
}

std::string with_count(const char* pattern_template, int n)
{
    char buf[4096];
    std::snprintf(buf, sizeof buf, pattern_template, n, n, n);
    return buf;
}

int largest(const char* pattern_template)
{
    int low = 0;
    int high = 32767;
    if (regex_compile_estimate(with_count(pattern_template, high), FLAGS) <= REGEX_COMPILE_LIMIT) {
        low = high;
    } else {
        while (high - low > 1) {
            const int mid = low + (high - low) / 2;
            (regex_compile_estimate(with_count(pattern_template, mid), FLAGS) <= REGEX_COMPILE_LIMIT ? low : high) = mid;
        }
    }
    std::printf("%s\n", with_count(pattern_template, low).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s agent|engine PATTERN [TEXT] | largest TEMPLATE\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "largest")
        return largest(argv[2]);
    const char* pattern = argv[2];
    const std::string text = make_text(argc > 3 ? argv[3] : "b");
    const size_t estimate = regex_compile_estimate(pattern, FLAGS);
    const size_t baseline = peak_memory_kib();

    // Memory is read while the compiled pattern is still held (Wine keeps no true peak).
    const auto started = std::chrono::steady_clock::now();
    bool found = false;
    size_t peak = 0;
    if (mode == "agent") {
        found = regex_find_case(text.c_str(), pattern) != nullptr;
        peak = peak_memory_kib();
    } else {
        regex_t re;
        if (regcomp(&re, pattern, REG_EXTENDED | REG_NEWLINE) == 0) {
            regmatch_t match[1];
            found = regexec(&re, text.c_str(), 1, match, 0) == 0;
            peak = peak_memory_kib();
            regfree(&re);
        } else {
            peak = peak_memory_kib();
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s estimate_kib=%zu accepted=%d found=%d ms=%.3f peak_kib=%zu added_kib=%zu\n", mode.c_str(),
                estimate / 1024, estimate <= REGEX_COMPILE_LIMIT ? 1 : 0, found ? 1 : 0, ms, peak,
                peak > baseline ? peak - baseline : 0);
    return 0;
}
