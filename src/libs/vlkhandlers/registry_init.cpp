/*
 * Empties the registry before adding four tables in order, so repeated calls start afresh.
 */
#include "vlkhandlers/item_tables.h"

void registry_init()
{
    registry_free();
    for (auto table : {agent_item_table, common_item_table, platform_item_table, simple_item_table}) {
        for (const item_handler_t& entry : table())
            registry_add(entry);
    }
}
