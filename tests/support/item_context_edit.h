#pragma once

#include <utility>

#include "vlkitems/item_context.h"

// Changes the installed item context in place, as the agent's start-up would have set it.
template <typename Change>
void edit_item_context(Change change)
{
    item_context_t context = item_context();
    change(context);
    set_item_context(std::move(context));
}
