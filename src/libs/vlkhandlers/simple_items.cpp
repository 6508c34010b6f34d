#include "vlkhandlers/item_tables.h"
#include "vlkhandlers/netcheck/net_checks.h"

std::vector<item_handler_t> simple_item_table()
{
    return {
        {"net.tcp.service", ITEM_FLAG_PARAMS, net_tcp_service_handler, std::nullopt, "ssh,127.0.0.1,22"},
        {"net.tcp.service.perf", ITEM_FLAG_PARAMS, net_tcp_service_perf_handler, std::nullopt, "ssh,127.0.0.1,22"},
    };
}
