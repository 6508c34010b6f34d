#include "velkor_agent/collector.h"

#include <chrono>
#include <thread>

#include "velkor_agent/agent_run.h"
#include "vlkcommon/process_title.h"
#include "vlklog/log.h"

namespace {

constexpr auto COLLECTOR_PERIOD = std::chrono::milliseconds(1000);

}  // namespace

void run_collector(std::unique_ptr<thread_args_t> args)
{
    vlk_log(LOGLVL_WARNING, "agent #%d started [collector]", args->thread_number);
    args.reset();

    // No performance counter is kept by this build, so a round has nothing to sample; the
    // thread still keeps the one-second rhythm by which a stop request is noticed.
    while (agent_running.load() == 1) {
        set_process_title("collector [processing data]");
        set_process_title("collector [sleeping for 1 seconds]");
        std::this_thread::sleep_for(COLLECTOR_PERIOD);
    }

    vlk_log(LOGLVL_ALWAYS, "velkor_agentd collector stopped");
    agent_running.store(0);
}
