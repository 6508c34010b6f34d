#include <cstring>

#include "vlkcommon/result_codes.h"
#include "vlkexec/execute.h"
#include "vlklog/log.h"
#include "vlkitems/item_key.h"
#include "vlkitems/registry.h"
#include "vlkhandlers/commands/user_parameter.h"
#include "vlkitems/item_context.h"

namespace {

constexpr int SYSTEM_RUN_MAX_PARAMS = 2;
// Room for "nowait" and a little more; a longer mode cannot be read and counts as empty.
constexpr size_t SYSTEM_RUN_MODE_SIZE = 9;

} // namespace

int system_run_handler(const char*, const char* params, unsigned flags, item_result_t* result)
{
    // HostnameItem is the agent's own request and runs whatever the servers may do.
    if (item_context().enable_remote_commands != 1 && (flags & PROC_FLAG_LOCAL) == 0)
        return HANDLER_FAIL;
    if (count_key_params(params) > SYSTEM_RUN_MAX_PARAMS)
        return HANDLER_FAIL;

    char command[MAX_PARAM_LEN];
    if (get_key_param(params, 1, command, sizeof(command)) != 0 || command[0] == '\0')
        return HANDLER_FAIL;

    vlk_log(item_context().log_remote_commands == 1 ? LOGLVL_WARNING : LOGLVL_DEBUG, "Executing command '%s'", command);

    char mode[SYSTEM_RUN_MODE_SIZE];
    if (get_key_param(params, 2, mode, sizeof(mode)) != 0)
        mode[0] = '\0';

    if (mode[0] == '\0' || std::strcmp(mode, "wait") == 0)
        return run_command_to_result(command, result);
    if (std::strcmp(mode, "nowait") == 0) {
        if (vlk_execute_nowait(command) != SUCCEED)
            return HANDLER_FAIL;
        set_result_ui64(result, 1);
        return HANDLER_OK;
    }
    return HANDLER_FAIL;
}
