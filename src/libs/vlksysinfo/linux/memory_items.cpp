/*
 * Answers the memory and swap size items on Linux from /proc/meminfo. A handler checks its
 * parameter count, then read_meminfo parses the file afresh into a local meminfo_t, and the mode
 * word picks the figure to return. No figures are kept between calls, so handlers share no state.
 */
#include <cstdio>
#include <cstring>

#include "vlkcommon/result_codes.h"
#include "vlksysinfo/item_key.h"
#include "vlksysinfo/perf_items.h"

namespace {

constexpr int MEMORY_MAX_PARAMS = 1;
constexpr int SWAP_MAX_PARAMS = 2;
// Mode words longer than 15 characters (9 for the swap item) do not fit and count as missing.
constexpr size_t MEMORY_PARAM_SIZE = 16;
constexpr size_t SWAP_PARAM_SIZE = 10;
constexpr const char* MEMINFO_PATH = "/proc/meminfo";
constexpr unsigned long long KIB = 1024;

// A parameter that get_key_param refuses becomes an empty word, which the handlers take as their
// default. The size must be at least 1, as the terminator is written regardless.
void read_param(const char* params, int n, char* buf, size_t size)
{
    if (get_key_param(params, n, buf, size) != 0)
        buf[0] = '\0';
}

// The figures of /proc/meminfo the items use, in bytes.
struct meminfo_t {
    unsigned long long total = 0;
    unsigned long long available = 0;
    unsigned long long cached = 0;
    unsigned long long swap_total = 0;
    unsigned long long swap_free = 0;
    // Tells an absent line from one whose value is 0.
    bool has_available = false;
    bool has_total = false;
};

bool read_meminfo(meminfo_t* info)
{
    FILE* f = std::fopen(MEMINFO_PATH, "r");
    if (f == nullptr)
        return false;
    // Kept in KiB for the fallback estimate: 100 free, 20 buffers and 300 cached give 120 * 1024 +
    // 307200 = 430080 bytes.
    unsigned long long free_kib = 0, buffers_kib = 0;
    char line[256];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        char name[64];
        unsigned long long kib = 0;
        // The width 63 leaves room for the terminator in name; lines without a name, a colon and a
        // number are skipped.
        if (std::sscanf(line, "%63[^:]: %llu", name, &kib) != 2)
            continue;
        if (std::strcmp(name, "MemTotal") == 0) {
            info->total = kib * KIB;
            info->has_total = true;
        } else if (std::strcmp(name, "MemAvailable") == 0) {
            info->available = kib * KIB;
            info->has_available = true;
        } else if (std::strcmp(name, "MemFree") == 0) {
            free_kib = kib;
        } else if (std::strcmp(name, "Buffers") == 0) {
            buffers_kib = kib;
        } else if (std::strcmp(name, "Cached") == 0) {
            info->cached = kib * KIB;
        } else if (std::strcmp(name, "SwapTotal") == 0) {
            info->swap_total = kib * KIB;
        } else if (std::strcmp(name, "SwapFree") == 0) {
            info->swap_free = kib * KIB;
        }
    }
    std::fclose(f);
    // Kernels before 3.14 have no estimate of their own: free memory and the page cache
    // are what can be had without swapping.
    if (!info->has_available)
        info->available = (free_kib + buffers_kib) * KIB + info->cached;
    // The handlers subtract available from total in unsigned arithmetic, so a larger available
    // would wrap to a huge used figure.
    if (info->available > info->total)
        info->available = info->total;
    // Without MemTotal the whole reading fails, for the swap item too.
    return info->has_total;
}

} // namespace

void resolve_optional_functions()
{
}

int vm_memory_size_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > MEMORY_MAX_PARAMS)
        return HANDLER_FAIL;
    char mode[MEMORY_PARAM_SIZE];
    read_param(params, 1, mode, sizeof(mode));

    meminfo_t m;
    if (!read_meminfo(&m))
        return HANDLER_FAIL;

    if (mode[0] == '\0' || std::strcmp(mode, "total") == 0) {
        set_result_ui64(result, m.total);
    } else if (std::strcmp(mode, "free") == 0 || std::strcmp(mode, "available") == 0) {
        // Both words give the available estimate, not the plain MemFree figure.
        set_result_ui64(result, m.available);
    } else if (std::strcmp(mode, "used") == 0) {
        set_result_ui64(result, m.total - m.available);
    } else if (std::strcmp(mode, "cached") == 0) {
        set_result_ui64(result, m.cached);
    } else if (std::strcmp(mode, "pused") == 0) {
        // A MemTotal line of 0 still counts as read, so the division needs its own guard.
        if (m.total == 0)
            return HANDLER_FAIL;
        // With a total of 8000 and 2000 available this gives 75.
        set_result_dbl(result, static_cast<double>(m.total - m.available) / static_cast<double>(m.total) * 100);
    } else if (std::strcmp(mode, "pavailable") == 0) {
        if (m.total == 0)
            return HANDLER_FAIL;
        set_result_dbl(result, static_cast<double>(m.available) / static_cast<double>(m.total) * 100);
    } else {
        return HANDLER_FAIL;
    }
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
    // Only the sum over all swap is known here, so a named device is refused.
    if (device[0] != '\0' && std::strcmp(device, "all") != 0)
        return HANDLER_FAIL;

    const bool total = mode[0] == '\0' || std::strcmp(mode, "total") == 0;
    // Past this check a mode that is not total must be free, which the choice at the end relies
    // on.
    if (!total && std::strcmp(mode, "free") != 0)
        return HANDLER_FAIL;
    meminfo_t m;
    if (!read_meminfo(&m))
        return HANDLER_FAIL;
    // Without swap the figure is 0 and the item still succeeds.
    set_result_ui64(result, total ? m.swap_total : m.swap_free);
    return HANDLER_OK;
}
