// How far the value clock (get_precise_time, which stamps every value) is from the system
// clock: at the first reading and over a few seconds on this machine's clocks, then over a
// simulated hour of a system clock that its time service corrects by 50 ppm, and across a
// system clock set back by 10 s, both through test clocks.
// usage: bench_value_clock [seconds to sample the real clocks, default 5]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vlkcommon/precise_time.h"

namespace {

constexpr int64_t NS_PER_SEC = 1000000000;

int64_t ns_of(precise_time_t t)
{
    return static_cast<int64_t>(t.sec) * NS_PER_SEC + t.ns;
}

int64_t system_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The value clock less the system clock read just before and just after it: the midpoint,
// and half the window as its uncertainty.
struct offset_t {
    double ms;
    double within_ms;
};

offset_t measure()
{
    const int64_t before = system_ns();
    precise_time_t t{};
    get_precise_time(&t);
    const int64_t after = system_ns();
    const double mid = static_cast<double>(before) / 2 + static_cast<double>(after) / 2;
    return offset_t{(static_cast<double>(ns_of(t)) - mid) / 1e6, static_cast<double>(after - before) / 2e6};
}

// Test clocks: a 10 MHz counter and a calendar clock in nanoseconds.
uint64_t fake_ticks = 0;
int64_t fake_calendar = 0;

precise_clock_t fake_clocks()
{
    return precise_clock_t{
        [](uint64_t* counter, uint64_t* frequency) {
            *counter = fake_ticks;
            *frequency = 10000000;
            return true;
        },
        [] { return fake_calendar; },
        [] { return int64_t{0}; },
    };
}

int64_t fake_reading()
{
    precise_time_t t{};
    get_precise_time(&t);
    return ns_of(t);
}

void simulated_hour()
{
    const service_guard_t<precise_clock_t> guard(fake_clocks());
    fake_ticks = 1234567;
    fake_calendar = 1700000000 * NS_PER_SEC + 987654321;
    const int64_t start = fake_reading() - fake_calendar;
    int64_t worst = 0;
    int64_t jumps = 0;
    int64_t last = fake_reading();
    constexpr int64_t step = NS_PER_SEC / 10;
    for (int i = 0; i < 36000; i++) {
        fake_ticks += step / 100;
        fake_calendar += step + step / 1000000 * 50;
        const int64_t now = fake_reading();
        worst = std::max(worst, std::abs(now - fake_calendar));
        if (now - last != step)
            jumps++;
        last = now;
    }
    std::printf("simulated hour, system clock 50 ppm fast (180 ms in the hour), a reading every 100 ms:\n"
                "  offset at start %.6f ms, after the hour %.6f ms, largest %.6f ms; "
                "offset taken again %lld times\n",
                static_cast<double>(start) / 1e6, static_cast<double>(last - fake_calendar) / 1e6,
                static_cast<double>(worst) / 1e6, static_cast<long long>(jumps));
}

void set_back()
{
    const service_guard_t<precise_clock_t> guard(fake_clocks());
    fake_ticks = 0;
    fake_calendar = 1700000000 * NS_PER_SEC;
    int64_t last = fake_reading();
    fake_calendar -= 10 * NS_PER_SEC;
    int64_t held = 0;
    bool back = false;
    for (int i = 0; i < 200; i++) {
        fake_ticks += 1000000;  // 100 ms
        fake_calendar += NS_PER_SEC / 10;
        const int64_t now = fake_reading();
        back = back || now <= last;
        if (now - last == 1)
            held++;
        last = now;
    }
    std::printf("system clock set back by 10 s, a reading every 100 ms for 20 s: %s; %lld readings held "
                "1 ns after the one before; offset at the end %.6f ms\n",
                back ? "A READING WENT BACK OR REPEATED" : "no reading went back or repeated",
                static_cast<long long>(held), static_cast<double>(last - fake_calendar) / 1e6);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const offset_t first = measure();
    std::printf("this machine's clocks, first reading: value clock - system clock = %.3f ms (+/- %.3f ms)\n",
                first.ms, first.within_ms);
    double lowest = first.ms;
    double highest = first.ms;
    int samples = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const offset_t o = measure();
        lowest = std::min(lowest, o.ms);
        highest = std::max(highest, o.ms);
        samples++;
    }
    std::printf("  over %.0f s (%d readings): from %.3f ms to %.3f ms\n", seconds, samples, lowest, highest);
    simulated_hour();
    set_back();
    return 0;
}
