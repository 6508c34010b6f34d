#include "vlkhandlers/memory/memory_items.h"

#include <cstddef>
#include <cstring>

#include "vlkcommon/result_codes.h"
#include "vlkitems/item_key.h"
#include "vlkhandlers/memory/memory_figures.h"

namespace {

constexpr int MEMORY_MAX_PARAMS = 1;
constexpr int SWAP_MAX_PARAMS = 2;
// Mode words longer than 15 characters (9 for the swap item) do not fit and count as missing.
constexpr size_t MEMORY_PARAM_SIZE = 16;
constexpr size_t SWAP_PARAM_SIZE = 10;

void read_param(const char* params, int n, char* buf, size_t size)
{
    if (get_key_param(params, n, buf, size) != 0)
        buf[0] = '\0';
}

int set_percent(uint64_t part, uint64_t total, item_result_t* result)
{
    if (total == 0)
        return HANDLER_FAIL;
    set_result_dbl(result, static_cast<double>(part) / static_cast<double>(total) * 100);
    return HANDLER_OK;
}

} // namespace

int vm_memory_size_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > MEMORY_MAX_PARAMS)
        return HANDLER_FAIL;
    char mode[MEMORY_PARAM_SIZE];
    read_param(params, 1, mode, sizeof(mode));

    memory_figures_t m;
    if (std::strcmp(mode, "cached") == 0) {
        if (!read_memory_figures(MEMORY_CACHED, &m))
            return HANDLER_FAIL;
        set_result_ui64(result, m.cached);
        return HANDLER_OK;
    }
    if (!read_memory_figures(MEMORY_PHYSICAL, &m))
        return HANDLER_FAIL;
    if (mode[0] == '\0' || std::strcmp(mode, "total") == 0)
        set_result_ui64(result, m.total);
    else if (std::strcmp(mode, "free") == 0 || std::strcmp(mode, "available") == 0)
        set_result_ui64(result, m.available);
    else if (std::strcmp(mode, "used") == 0)
        set_result_ui64(result, m.total - m.available);
    else if (std::strcmp(mode, "pused") == 0)
        return set_percent(m.total - m.available, m.total, result);
    else if (std::strcmp(mode, "pavailable") == 0)
        return set_percent(m.available, m.total, result);
    else
        return HANDLER_FAIL;
    return HANDLER_OK;
}

int system_swap_size_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > SWAP_MAX_PARAMS)
        return HANDLER_FAIL;
    char device[SWAP_PARAM_SIZE];
    char mode[SWAP_PARAM_SIZE];
    read_param(params, 1, device, sizeof(device));
    read_param(params, 2, mode, sizeof(mode));
    if (device[0] != '\0' && std::strcmp(device, "all") != 0)
        return HANDLER_FAIL;

    const bool total = mode[0] == '\0' || std::strcmp(mode, "total") == 0;
    if (!total && std::strcmp(mode, "free") != 0)
        return HANDLER_FAIL;
    memory_figures_t m;
    if (!read_memory_figures(MEMORY_SWAP, &m))
        return HANDLER_FAIL;
    set_result_ui64(result, total ? m.swap_total : m.swap_free);
    return HANDLER_OK;
}
