#include "velkor_agent/collector.h"

#include <chrono>

#include "velkor_agent/agent_run.h"
#include "velkor_agent/pause_point.h"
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
        set_process_title("collector [processing data]");
        collect_perfstat();
        pause_point();
        set_process_title("collector [sleeping for 1 seconds]");
        // A stop ends the pause at once; the exit path joins this thread before it frees
        // the counters and the state.
        if (wait_for_agent_stop(COLLECTOR_PERIOD))
            break;
    }

    if (state != nullptr && state->queue_length.load() != nullptr)
        free_cpu_collector(state);

    vlk_log(LOGLVL_ALWAYS, "velkor_agentd collector stopped");
    worker_left_loop();
}
