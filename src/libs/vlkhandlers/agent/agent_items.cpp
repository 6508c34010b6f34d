#include "vlkhandlers/agent/agent_items.h"

#include "vlkcommon/result_codes.h"
#include "vlkcommon/version.h"
#include "vlkitems/item_context.h"
#include "vlkhandlers/item_tables.h"

int agent_hostname_handler(const char*, const char*, unsigned, item_result_t* result)
{
    const std::optional<std::string>& hostname = item_context().hostname;
    if (!hostname.has_value())
        return HANDLER_FAIL;
    set_result_str(result, *hostname);
    return HANDLER_OK;
}

int agent_ping_handler(const char*, const char*, unsigned, item_result_t* result)
{
    set_result_ui64(result, 1);
    return HANDLER_OK;
}

int agent_version_handler(const char*, const char*, unsigned, item_result_t* result)
{
    set_result_str(result, VLK_VERSION);
    return HANDLER_OK;
}

int only_active_handler(const char*, const char*, unsigned, item_result_t*)
{
    return HANDLER_FAIL;
}
