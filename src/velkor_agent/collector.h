#pragma once

#include <memory>

#include "velkor_agent/threads.h"

// Body of the collector thread (number 0, no object): one round a second over the
// performance counters while agent_running is 1 (a stop ends its pause), then requests the
// stop of the whole agent.
void run_collector(std::unique_ptr<thread_args_t> args);
