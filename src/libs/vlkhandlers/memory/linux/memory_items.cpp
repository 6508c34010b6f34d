#include <cstdio>
#include <cstring>

#include "vlkhandlers/memory/memory_figures.h"

namespace {

constexpr const char* MEMINFO_PATH = "/proc/meminfo";
constexpr unsigned long long KIB = 1024;

// The figures of /proc/meminfo the items use, in bytes.
struct meminfo_t {
    unsigned long long total = 0;
    unsigned long long available = 0;
    unsigned long long cached = 0;
    unsigned long long swap_total = 0;
    unsigned long long swap_free = 0;
    bool has_available = false;
    bool has_total = false;
};

bool read_meminfo(meminfo_t* info)
{
    FILE* f = std::fopen(MEMINFO_PATH, "r");
    if (f == nullptr)
        return false;
    unsigned long long free_kib = 0, buffers_kib = 0;
    char line[256];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        char name[64];
        unsigned long long kib = 0;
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
    if (info->available > info->total)
        info->available = info->total;
    return info->has_total;
}

} // namespace

bool read_memory_figures(memory_part_t part, memory_figures_t* figures)
{
    meminfo_t m;
    if (!read_meminfo(&m))
        return false;
    switch (part) {
    case MEMORY_PHYSICAL:
        figures->total = m.total;
        figures->available = m.available;
        break;
    case MEMORY_CACHED:
        figures->cached = m.cached;
        break;
    case MEMORY_SWAP:
        figures->swap_total = m.swap_total;
        figures->swap_free = m.swap_free;
        break;
    }
    return true;
}
