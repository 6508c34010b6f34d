// Calls per second of the dispatcher on one thread, for the cheapest item and for keys with
// three parameters. Run by hand: bench_evaluate_item [seconds per key].
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "vlkcommon/result_codes.h"
#include "vlkhandlers/agent/agent_items.h"
#include "vlkhandlers/perf/perf_items.h"
#include "vlkitems/evaluate.h"
#include "vlkitems/item_key.h"
#include "vlkitems/registry.h"

namespace {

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
    // Only the handlers measured, at the head of the list the way the built-in ones are.
    registry_add({"agent.ping", 0, agent_ping_handler, std::nullopt, std::nullopt});
    registry_add({"system.cpu.util", ITEM_FLAG_PARAMS, system_cpu_util_handler, std::nullopt, std::nullopt});
    registry_add({"bench.params", ITEM_FLAG_PARAMS, three_params_handler, std::nullopt, std::nullopt});

    measure("agent.ping", seconds);
    // Not built yet, so this is the full path up to a failing handler and the message.
    measure("system.cpu.util[all,system,avg1]", seconds);
    measure("bench.params[all,system,avg1]", seconds);

    registry_free();
    return 0;
}
