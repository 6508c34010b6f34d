#include "vlkhandlers/agent/agent_items.h"
#include "vlkhandlers/item_tables.h"

std::vector<item_handler_t> agent_item_table()
{
    return {
        {"agent.hostname", 0, agent_hostname_handler, std::nullopt, std::nullopt},
        {"agent.ping", 0, agent_ping_handler, std::nullopt, std::nullopt},
        {"agent.version", 0, agent_version_handler, std::nullopt, std::nullopt},
    };
}
