#include "vlkitems/registry.h"

namespace {

// In registration order; the vector's end is the list's end.
std::vector<item_handler_t> registry;

} // namespace

void registry_add(const item_handler_t& entry)
{
    if (entry.key.empty())
        return;
    registry.push_back(entry);
}

void registry_free()
{
    registry.clear();
    registry.shrink_to_fit();
}

const std::vector<item_handler_t>& registry_entries()
{
    return registry;
}

const item_handler_t* registry_find(const char* name)
{
    for (const item_handler_t& entry : registry) {
        if (entry.key == name)
            return &entry;
    }
    return nullptr;
}
