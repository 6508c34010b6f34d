#include <windows.h>

#include <string>
#include <vector>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/win32/wide.h"
#include "vlkcommon/win32/win_handles.h"
#include "vlkitems/item_key.h"
#include "vlkhandlers/services/service_items.h"

static_assert(SVC_STOPPED == SERVICE_STOPPED && SVC_RUNNING == SERVICE_RUNNING && SVC_PAUSED == SERVICE_PAUSED,
              "the portable state numbers are the service manager's");

namespace {

constexpr DWORD KEY_NAME_SIZE = 2048;
constexpr int SERVICES_MAX_PARAMS = 3;

// false when the parameter does not fit; buf is then "".
bool read_param(const char* params, int n, char* buf, size_t size)
{
    if (get_key_param(params, n, buf, size) == 0)
        return true;
    buf[0] = '\0';
    return false;
}

// By key name, else by display name.
unique_sc_handle_t open_service(SC_HANDLE manager, const std::wstring& name, DWORD access)
{
    unique_sc_handle_t service(OpenServiceW(manager, name.c_str(), access));
    if (service)
        return service;
    wchar_t key_name[KEY_NAME_SIZE];
    DWORD size = KEY_NAME_SIZE;
    if (GetServiceKeyNameW(manager, name.c_str(), key_name, &size))
        service.reset(OpenServiceW(manager, key_name, access));
    return service;
}

bool start_type_matches(SC_HANDLE service, uint32_t start_type)
{
    if (start_type == 0)
        return true;
    DWORD needed = 0;
    if (QueryServiceConfigW(service, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    std::vector<unsigned char> buf(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(service, config, needed, &needed))
        return false;
    return config->dwStartType == start_type;
}

bool state_matches(SC_HANDLE service, unsigned states)
{
    SERVICE_STATUS status;
    if (!QueryServiceStatus(service, &status))
        return false;
    return (service_state_bit(status.dwCurrentState) & states) != 0;
}

} // namespace

int service_state_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > 1)
        return HANDLER_FAIL;
    char name[MAX_PARAM_LEN];
    if (!read_param(params, 1, name, sizeof(name)) || name[0] == '\0')
        return HANDLER_FAIL;

    unique_sc_handle_t manager(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
    if (!manager)
        return HANDLER_FAIL;
    unique_sc_handle_t service = open_service(manager.get(), to_wide(name), SERVICE_QUERY_STATUS);
    if (!service) {
        set_result_ui64(result, SERVICE_STATE_MISSING);
        return HANDLER_OK;
    }
    SERVICE_STATUS status;
    set_result_ui64(result, QueryServiceStatus(service.get(), &status) ? service_state_code(status.dwCurrentState)
                                                                       : SERVICE_STATE_UNKNOWN);
    return HANDLER_OK;
}

int services_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > SERVICES_MAX_PARAMS)
        return HANDLER_FAIL;
    char type_word[SERVICES_TYPE_SIZE];
    char state_word[SERVICES_STATE_SIZE];
    char exclude[MAX_PARAM_LEN];
    read_param(params, 1, type_word, sizeof(type_word));
    read_param(params, 2, state_word, sizeof(state_word));
    read_param(params, 3, exclude, sizeof(exclude));
    const auto start_type = parse_service_start_type(type_word);
    const auto states = parse_service_states(state_word);
    if (!start_type.has_value() || !states.has_value())
        return HANDLER_FAIL;

    unique_sc_handle_t manager(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
    if (!manager)
        return HANDLER_FAIL;

    std::string listed;
    std::vector<unsigned char> buf;
    DWORD resume = 0;
    for (;;) {
        DWORD needed = 0;
        DWORD count = 0;
        const BOOL ok = EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                              buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()),
                                              &needed, &count, &resume, nullptr);
        if (!ok && GetLastError() != ERROR_MORE_DATA)
            break;  // what was listed so far stands
        const auto* records = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
        for (DWORD i = 0; i < count; i++) {
            unique_sc_handle_t service(
                OpenServiceW(manager.get(), records[i].lpServiceName, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
            if (!service)
                continue;
            const std::string name = from_wide(records[i].lpServiceName);
            if (start_type_matches(service.get(), *start_type) && state_matches(service.get(), *states) &&
                !list_contains(exclude, name))
                listed += name + "\n";
        }
        if (needed == 0)
            break;
        // A record larger than the buffer would otherwise be asked for again and again.
        if (needed > buf.size())
            buf.resize(needed);
        else if (count == 0)
            break;
    }
    set_result_str(result, listed.empty() ? "0" : listed);
    return HANDLER_OK;
}
