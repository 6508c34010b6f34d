#include "vlkcommon/console.h"
#include "vlksysinfo/item_tables.h"
#include "vlksysinfo/perf_items.h"
#include "vlksysinfo/proc_items.h"
#include "vlksysinfo/service_items.h"

namespace {

constexpr unsigned P = ITEM_FLAG_PARAMS;

// test_params defaults to nullopt, so a row that leaves it out has no sample parameters at all.
item_handler_t row(const char* key, unsigned flags, item_handler_fn handler,
                   std::optional<std::string> test_params = std::nullopt)
{
    // The fourth field, command, stays nullopt because only user parameters carry one. test_params
    // is this function's own copy, so it can be moved.
    return {key, flags, handler, std::nullopt, std::move(test_params)};
}

} // namespace

// Built when the registry is built, so that service_state tests the service name in force.
std::vector<item_handler_t> platform_item_table()
{
    return {
        row("vfs.fs.size", P, not_yet_built_handler, "c:,free"),
        row("vfs.fs.discovery", 0, not_yet_built_handler),
        row("net.tcp.listen", P, not_yet_built_handler, "80"),
        row("net.if.in", P, not_yet_built_handler, "MS TCP Loopback interface,bytes"),
        row("net.if.out", P, not_yet_built_handler, "MS TCP Loopback interface,bytes"),
        row("net.if.total", P, not_yet_built_handler, "MS TCP Loopback interface,bytes"),
        row("net.if.discovery", 0, not_yet_built_handler),
        row("net.if.list", 0, not_yet_built_handler),
        row("vm.memory.size", P, vm_memory_size_handler, "free"),
        row("proc.num", P, proc_num_handler, "svchost.exe,"),
        row("system.cpu.util", P, system_cpu_util_handler, "all,system,avg1"),
        row("system.cpu.load", P, system_cpu_load_handler, "all,avg1"),
        row("system.cpu.num", P, system_cpu_num_handler, "online"),
        row("system.swap.size", P, system_swap_size_handler, "all,free"),
        row("system.uptime", 0, system_uptime_handler),
        row("service_state", P, service_state_handler, std::string(service_name)),
        row("services", P, services_handler),
        row("perf_counter", P, perf_counter_handler, "\\System\\Processes"),
        row("proc_info", P, proc_info_handler, "svchost.exe"),
        row("__UserPerfCounter", P, user_perf_counter_handler, ""),
    };
}
