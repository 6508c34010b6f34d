// A command that keeps printing: "0123456789\n" every <interval_ms> milliseconds, <lines>
// times, each line flushed at once so that the reader never sees a pause.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const long lines = std::strtol(argv[1], nullptr, 10);
    const long interval_ms = std::strtol(argv[2], nullptr, 10);
    for (long i = 0; i < lines; ++i) {
        std::fputs("0123456789\n", stdout);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    return 0;
}
