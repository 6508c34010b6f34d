#include "vlkitems/evaluate.h"

#include <cstdio>
#include <string>

#include "vlkcommon/alias.h"
#include "vlkcommon/result_codes.h"
#include "vlkitems/item_context.h"
#include "vlkitems/item_key.h"

namespace {

constexpr const char* NOTSUPPORTED_MESSAGE = "VLK_NOTSUPPORTED";

// Handlers are ordinary code of many parts; whatever one throws must not reach a
// listener or active-checks thread, so it becomes an unsupported item.
int call_handler(const item_handler_t& entry, const char* key, const char* params, unsigned flags,
                 item_result_t* result)
{
    try {
        return entry.handler(key, params, flags, result);
    } catch (...) {
        return HANDLER_FAIL;
    }
}

int prepare_and_call(const char* key, unsigned flags, item_result_t* result)
{
    char resolved[MAX_ITEM_KEY_LEN];
    alias_resolve(key, resolved, sizeof(resolved));

    char name[MAX_ITEM_KEY_LEN];
    char params[MAX_PARAM_LEN];
    int split = split_item_key(resolved, name, sizeof(name), params, sizeof(params));
    if (split == 0)
        return FAIL;

    const item_handler_t* entry = registry_find(name);
    if (entry == nullptr || entry->handler == nullptr)
        return FAIL;

    const char* handler_params = params;
    if ((entry->flags & ITEM_FLAG_PARAMS) != 0) {
        if ((flags & PROC_FLAG_TEST_PARAMS) != 0 && entry->test_params.has_value())
            handler_params = entry->test_params->c_str();
    } else if (split == 2) {
        return FAIL;
    }

    char command[MAX_ITEM_KEY_LEN];
    if (entry->command.has_value()) {
        if ((entry->flags & ITEM_FLAG_PARAMS) != 0) {
            char error[MAX_PARAM_LEN] = "";
            if (expand_user_params(entry->command->c_str(), handler_params, command, sizeof(command), error,
                                   sizeof(error)) != SUCCEED) {
                if (error[0] != '\0' && item_context().warn != nullptr) {
                    const std::string warning = std::string("item [") + key + "] error: " + error;
                    item_context().warn(warning.c_str());
                }
                return FAIL;
            }
            handler_params = command;
        } else {
            handler_params = entry->command->c_str();
        }
    }

    return call_handler(*entry, resolved, handler_params, flags, result) == HANDLER_OK ? SUCCEED : FAIL;
}

} // namespace

int evaluate_item(const char* key, unsigned flags, item_result_t* result)
{
    result_init(result);
    if ((flags & PROC_FLAG_ECHO_KEY) != 0)
        std::printf("%-45s", key);

    if (prepare_and_call(key, flags, result) == SUCCEED)
        return SUCCEED;

    // Values the handler stored before failing stay; only the message is replaced.
    set_result_msg(result, NOTSUPPORTED_MESSAGE);
    return NOTSUPPORTED;
}

void test_item(const char* key, unsigned flags)
{
    item_result_t result;
    evaluate_item(key, flags, &result);
    // The slots as they are: no conversion for this output.
    if ((result.type & RESULT_HAS_UI64) != 0)
        std::printf(" [u|%llu]", static_cast<unsigned long long>(result.ui64));
    if ((result.type & RESULT_HAS_DBL) != 0)
        std::printf(" [d|%lf]", result.dbl);
    if ((result.type & RESULT_HAS_STR) != 0)
        std::printf(" [s|%s]", result.str.c_str());
    if ((result.type & RESULT_HAS_TEXT) != 0)
        std::printf(" [t|%s]", result.text.c_str());
    if ((result.type & RESULT_HAS_MSG) != 0)
        std::printf(" [m|%s]", result.msg.c_str());
    result_free(&result);
    std::printf("\n");
    std::fflush(stdout);
}

void print_all_items()
{
    for (const item_handler_t& entry : registry_entries())
        test_item(entry.key.c_str(), PROC_FLAG_ECHO_KEY | PROC_FLAG_TEST_PARAMS);
}
