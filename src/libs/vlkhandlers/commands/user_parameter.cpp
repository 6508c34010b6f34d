#include "vlkhandlers/commands/user_parameter.h"

#include <cstdlib>
#include <cstring>

#include "vlkcommon/alloc.h"
#include "vlkcommon/result_codes.h"
#include "vlkexec/execute.h"
#include "vlklog/log.h"
#include "vlkitems/item_key.h"
#include "vlkitems/registry.h"
#include "vlkitems/item_context.h"

namespace {

constexpr size_t EXECUTE_ERROR_SIZE = 2048;
constexpr const char* TRAILING_BLANKS = " \t\r\n";

} // namespace

int user_parameter_add(const char* key, const char* command)
{
    char name[MAX_ITEM_KEY_LEN];
    char params[MAX_PARAM_LEN];
    const int split = split_item_key(key, name, sizeof(name), params, sizeof(params));
    if (split == 0) {
        vlk_log(LOGLVL_WARNING, "failed to add UserParameter \"%s\": parsing error", key);
        return FAIL;
    }
    unsigned flags = 0;
    if (split == 2) {
        if (std::strcmp(params, "*") != 0) {
            vlk_log(LOGLVL_WARNING, "failed to add UserParameter \"%s\": invalid key", key);
            return FAIL;
        }
        flags = ITEM_FLAG_PARAMS;
    }
    if (registry_find(name) != nullptr) {
        vlk_log(LOGLVL_CRITICAL, "failed to add UserParameter \"%s\": duplicate key", key);
        std::exit(-1);
    }
    registry_add({name, flags, user_parameter_handler, std::string(command), std::nullopt});
    return SUCCEED;
}

int run_command_to_result(const char* command, item_result_t* result)
{
    result_free(result);
    result_init(result);

    char error[EXECUTE_ERROR_SIZE];
    char* output = nullptr;
    if (vlk_execute_wait(command, &output, error, sizeof(error), item_context().timeout) != SUCCEED) {
        vlk_free(output);
        set_result_msg(result, error);
        return HANDLER_FAIL;
    }

    size_t len = std::strlen(output);
    while (len > 0 && std::strchr(TRAILING_BLANKS, output[len - 1]) != nullptr)
        len--;
    output[len] = '\0';
    vlk_log(LOGLVL_DEBUG, "Run remote command [%s] Result [%d] [%.20s]...", command, static_cast<int>(len), output);

    int ret = HANDLER_FAIL;
    if (len > 0) {
        set_result_text(result, std::string_view(output, len));
        ret = HANDLER_OK;
    }
    vlk_free(output);
    return ret;
}

int user_parameter_handler(const char*, const char* command, unsigned, item_result_t* result)
{
    if (run_command_to_result(command, result) == HANDLER_OK)
        return HANDLER_OK;
    // A command that ran and printed nothing is a value, the empty text; only a command that
    // could not be run (its reason is in the message) makes the item unsupported.
    if (result->type != 0)
        return HANDLER_FAIL;
    set_result_text(result, "");
    return HANDLER_OK;
}
