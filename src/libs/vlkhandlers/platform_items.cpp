/*
 * Builds the list of item rows for the platform's own measurements, pairing each key with its
 * flags, its handler and, for many rows, sample parameters. The handlers come from the file
 * system, network, memory, performance, process and service headers, and none of them runs while
 * the list is built. The vector is returned by value and registry_init adds its rows to the
 * registry; nothing is kept here between calls, so a later call reads service_name again.
 */
#include "vlkcommon/console.h"
#include "vlkhandlers/fs/fs_items.h"
#include "vlkhandlers/item_tables.h"
#include "vlkhandlers/memory/memory_items.h"
#include "vlkhandlers/netif/net_items.h"
#include "vlkhandlers/perf/perf_items.h"
#include "vlkhandlers/proc/proc_items.h"
#include "vlkhandlers/services/service_items.h"

namespace {

constexpr unsigned P = ITEM_FLAG_PARAMS;

// Leaves the fourth member empty for all rows here. test_params stays nullopt unless given, as in
// the discovery rows.
item_handler_t row(const char* key, unsigned flags, item_handler_fn handler,
                   std::optional<std::string> test_params = std::nullopt)
{
    return {key, flags, handler, std::nullopt, std::move(test_params)};
}

} // namespace

// Built when the registry is built, so that service_state tests the service name in force.
std::vector<item_handler_t> platform_item_table()
{
    // The P flag does not imply a sample: services has the flag, yet its test_params is nullopt.
    return {
        row("vfs.fs.size", P, vfs_fs_size_handler, "c:,free"),
        row("vfs.fs.discovery", 0, vfs_fs_discovery_handler),
        row("net.tcp.listen", P, net_tcp_listen_handler, "80"),
        row("net.if.in", P, net_if_in_handler, "MS TCP Loopback interface,bytes"),
        row("net.if.out", P, net_if_out_handler, "MS TCP Loopback interface,bytes"),
        row("net.if.total", P, net_if_total_handler, "MS TCP Loopback interface,bytes"),
        row("net.if.discovery", 0, net_if_discovery_handler),
        row("net.if.list", 0, net_if_list_handler),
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
