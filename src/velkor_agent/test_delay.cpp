/*
 * Makes the calling thread sleep for a configured delay under VLK_TEST_SEAMS and does nothing
 * otherwise.
 */
#include "velkor_agent/test_delay.h"

#ifdef VLK_TEST_SEAMS
#include <chrono>
#include <cstdlib>
#include <thread>

void test_delay_point()
{
    // Read once, at the first call; text without a leading number gives 0 and no sleep.
    static const int delay_ms = [] {
        const char* text = std::getenv("VLK_TEST_DELAY_MS");
        return text != nullptr ? std::atoi(text) : 0;
    }();
    if (delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
}
#else
void test_delay_point() {}
#endif
