#include "vlkitems/item_engine.h"

namespace {

item_engine_config_t engine_config;

} // namespace

void item_engine_setup(const item_engine_config_t& config)
{
    engine_config = config;
}

const item_engine_config_t& item_engine_config()
{
    return engine_config;
}
