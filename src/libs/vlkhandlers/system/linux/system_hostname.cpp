#include "vlkhandlers/system/system_hostname.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "vlkcommon/result_codes.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"
#include "vlkitems/item_key.h"

// Linux has no separate NetBIOS name: both types answer the kernel's host name.
int system_hostname_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > 1)
        return HANDLER_FAIL;
    char type[HOSTNAME_BUFFER_SIZE];
    if (get_key_param(params, 1, type, sizeof(type)) != 0)
        type[0] = '\0';
    if (type[0] != '\0' && std::strcmp(type, "netbios") != 0 && std::strcmp(type, "host") != 0)
        return HANDLER_FAIL;

    char name[HOSTNAME_BUFFER_SIZE];
    if (gethostname(name, sizeof(name)) != 0) {
        vlk_log(LOGLVL_ERROR, "gethostname() failed: %s", system_error_text(static_cast<unsigned long>(errno)));
        return HANDLER_FAIL;
    }
    name[sizeof(name) - 1] = '\0'; // a truncated name need not be terminated
    set_result_str(result, name);
    return HANDLER_OK;
}
