// Calls per second of the dispatcher on one thread, for the cheapest item and for keys with
// three parameters. Run by hand: bench_evaluate_item [seconds per key].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vlkcommon/result_codes.h"
#include "vlkhandlers/agent/agent_items.h"
#include "vlkhandlers/perf/perf_items.h"
#include "vlkitems/evaluate.h"
#include "vlkitems/item_key.h"
#include "vlkitems/registry.h"

namespace {

constexpr int BUILT_IN_KEYS = 49;
constexpr int AGENT_PING_PLACE = 1;
constexpr int CPU_UTIL_PLACE = 37;

// Reads its three parameters the way the real handlers do, so that the figure includes it.
int three_params_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    char buf[MAX_PARAM_LEN];
    uint64_t total = 0;
    for (int n = 1; n <= 3; n++) {
        if (get_key_param(params, n, buf, sizeof(buf)) != 0)
            return HANDLER_FAIL;
        total += buf[0];
    }
    set_result_ui64(result, total);
    return HANDLER_OK;
}

void measure(const char* key, double seconds)
{
    using clock = std::chrono::steady_clock;
    constexpr int BATCH = 1000;
    item_result_t result;
    int rc = evaluate_item(key, 0, &result);
    unsigned long long calls = 0;
    auto start = clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        for (int i = 0; i < BATCH; i++) {
            evaluate_item(key, 0, &result);
            result_free(&result);
        }
        calls += BATCH;
        elapsed = clock::now() - start;
    } while (elapsed.count() < seconds);
    std::printf("%-40s %-13s %12.0f calls/s (%llu calls in %.2f s)\n", key, result_code_name(rc),
                static_cast<double>(calls) / elapsed.count(), calls, elapsed.count());
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    if (seconds <= 0)
        seconds = 2.0;
    // The handlers measured, at their places in the agent's list of 49 built-in keys, with rows
    // standing for the others, so that each lookup walks as far as in the agent.
    for (int place = 0; place < BUILT_IN_KEYS; place++) {
        if (place == AGENT_PING_PLACE)
            registry_add({"agent.ping", 0, agent_ping_handler, std::nullopt, std::nullopt});
        else if (place == CPU_UTIL_PLACE)
            registry_add({"system.cpu.util", ITEM_FLAG_PARAMS, system_cpu_util_handler, std::nullopt, std::nullopt});
        else
            registry_add({"bench.other." + std::to_string(place), 0, nullptr, std::nullopt, std::nullopt});
    }
    registry_add({"bench.params", ITEM_FLAG_PARAMS, three_params_handler, std::nullopt, std::nullopt});

    measure("agent.ping", seconds);
    // Not built yet, so this is the full path up to a failing handler and the message.
    measure("system.cpu.util[all,system,avg1]", seconds);
    measure("bench.params[all,system,avg1]", seconds);

    registry_free();
    return 0;
}
