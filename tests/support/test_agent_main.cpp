// The agent as the end-to-end tests run it when they need what the product does not offer:
// VLK_TEST_EVENTLOG names a file of event records, read through the in-memory event log;
// VLK_TEST_DELAY_MS holds the agent back that many milliseconds at each of its pause points.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/memory_eventlog.h"
#include "velkor_agent/pause_point.h"
#include "velkor_agent/run_modes.h"

namespace {

int delay_ms = 0;

void delay()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
}

constexpr pause_point_api_t delay_pause{delay};

}  // namespace

int main(int argc, char** argv)
{
    if (const char* path = std::getenv("VLK_TEST_EVENTLOG"); path != nullptr && *path != '\0')
        install_eventlog_file_source(path);
    if (const char* text = std::getenv("VLK_TEST_DELAY_MS"); text != nullptr && std::atoi(text) > 0) {
        delay_ms = std::atoi(text);
        install_service(&delay_pause);
    }
    run_agent_main(argc, argv);
}
