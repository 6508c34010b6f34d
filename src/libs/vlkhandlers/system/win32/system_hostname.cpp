#include "vlkhandlers/system/system_hostname.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/win32/wide.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"
#include "vlkitems/item_key.h"

namespace {

int netbios_name(item_result_t* result)
{
    wchar_t name[HOSTNAME_BUFFER_SIZE];
    DWORD size = HOSTNAME_BUFFER_SIZE;
    if (GetComputerNameW(name, &size) == 0) {
        vlk_log(LOGLVL_ERROR, "GetComputerName() failed: %s", system_error_text(GetLastError()));
        return HANDLER_FAIL;
    }
    set_result_str(result, from_wide(name));
    return HANDLER_OK;
}

int socket_host_name(item_result_t* result)
{
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) {
        vlk_log(LOGLVL_ERROR, "WSAStartup() failed: %s", system_error_text(static_cast<unsigned long>(rc)));
        return HANDLER_FAIL;
    }
    char name[HOSTNAME_BUFFER_SIZE];
    int ret = HANDLER_OK;
    if (gethostname(name, sizeof(name)) != 0) {
        vlk_log(LOGLVL_ERROR, "gethostname() failed: %s",
                system_error_text(static_cast<unsigned long>(WSAGetLastError())));
        ret = HANDLER_FAIL;
    } else {
        set_result_str(result, name);
    }
    // Every successful start is balanced, so the process-wide Winsock count stays as it was.
    WSACleanup();
    return ret;
}

} // namespace

int system_hostname_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > 1)
        return HANDLER_FAIL;
    char type[HOSTNAME_BUFFER_SIZE];
    if (get_key_param(params, 1, type, sizeof(type)) != 0)
        type[0] = '\0';
    if (type[0] == '\0' || std::strcmp(type, "netbios") == 0)
        return netbios_name(result);
    if (std::strcmp(type, "host") == 0)
        return socket_host_name(result);
    return HANDLER_FAIL;
}
