#include "vlksysinfo/item_tables.h"

std::vector<item_handler_t> simple_item_table()
{
    return {
        {"net.tcp.service", ITEM_FLAG_PARAMS, not_yet_built_handler, std::nullopt, "ssh,127.0.0.1,22"},
        {"net.tcp.service.perf", ITEM_FLAG_PARAMS, not_yet_built_handler, std::nullopt, "ssh,127.0.0.1,22"},
    };
}
