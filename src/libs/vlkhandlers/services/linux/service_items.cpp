#include "vlkcommon/result_codes.h"
#include "vlkhandlers/services/service_items.h"

// No Windows services here: both items are not supported.
int service_state_handler(const char*, const char*, unsigned, item_result_t*)
{
    return HANDLER_FAIL;
}

int services_handler(const char*, const char*, unsigned, item_result_t*)
{
    return HANDLER_FAIL;
}
