#include "velkor_agent/collector.h"

#include <chrono>
#include <thread>

#include "velkor_agent/agent_run.h"
#include "velkor_agent/test_delay.h"
#include "vlkcollect/cpu_collector.h"
#include "vlkcollect/perf_collector.h"
#include "vlkcommon/process_title.h"
#include "vlkcommon/result_codes.h"
#include "vlklog/log.h"

namespace {

constexpr auto COLLECTOR_PERIOD = std::chrono::milliseconds(1000);

}  // namespace

void run_collector(std::unique_ptr<thread_args_t> args)
{
    vlk_log(LOGLVL_WARNING, "agent #%d started [collector]", args->thread_number);
    args.reset();

    collector_state_t* state = collector_state.load();
    // Without the processor counters the thread still samples the other counters.
    if (state != nullptr && init_cpu_collector(state) != SUCCEED)
        free_cpu_collector(state);

    while (agent_running.load() == 1) {
        // Each round counts as work in progress, so the exit path does not free the counter
        // list while a sample is being taken.
        if (!worker_enter())
            break;
        set_process_title("collector [processing data]");
        collect_perfstat();
        test_delay_point();
        worker_leave();
        set_process_title("collector [sleeping for 1 seconds]");
        std::this_thread::sleep_for(COLLECTOR_PERIOD);
    }

    if (state != nullptr && state->queue_length.load() != nullptr)
        free_cpu_collector(state);

    vlk_log(LOGLVL_ALWAYS, "velkor_agentd collector stopped");
    agent_running.store(0);
}
