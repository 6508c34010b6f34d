/*
 * Answers item keys about the agent itself and lists them in a table that pairs a key with its
 * handler. The handlers ignore the key and parameter arguments; a successful one stores its value
 * in the result before returning HANDLER_OK.
 */
#include "vlkcommon/result_codes.h"
#include "vlkcommon/version.h"
#include "vlksysinfo/item_context.h"
#include "vlksysinfo/item_tables.h"

int agent_hostname_handler(const char*, const char*, unsigned, item_result_t* result)
{
    const std::optional<std::string>& hostname = item_context().hostname;
    // An absent hostname fails the item, while an empty one is still reported.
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
    // The result stays untouched.
    return HANDLER_FAIL;
}

std::vector<item_handler_t> agent_item_table()
{
    return {
        {"agent.hostname", 0, agent_hostname_handler, std::nullopt, std::nullopt},
        {"agent.ping", 0, agent_ping_handler, std::nullopt, std::nullopt},
        {"agent.version", 0, agent_version_handler, std::nullopt, std::nullopt},
    };
}
