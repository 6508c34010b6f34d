#include "vlkitems/item_context.h"

#include <utility>

namespace {

item_context_t& installed_context()
{
    static item_context_t context;
    return context;
}

}  // namespace

void set_item_context(item_context_t context)
{
    installed_context() = std::move(context);
}

const item_context_t& item_context()
{
    return installed_context();
}
