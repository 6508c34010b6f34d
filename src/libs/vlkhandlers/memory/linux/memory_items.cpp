#include "vlkcommon/meminfo.h"
#include "vlkhandlers/memory/memory_figures.h"

bool read_memory_figures(memory_part_t part, memory_figures_t* figures)
{
    meminfo_t m;
    if (!read_meminfo(MEMINFO_PATH, &m))
        return false;
    switch (part) {
    case MEMORY_PHYSICAL: {
        const std::optional<uint64_t> available = meminfo_available(m);
        if (!m.total.has_value() || !available.has_value())
            return false;
        figures->total = *m.total;
        figures->available = *available;
        return true;
    }
    case MEMORY_CACHED:
        if (!m.cached.has_value())
            return false;
        figures->cached = *m.cached;
        return true;
    case MEMORY_SWAP:
        if (!m.swap_total.has_value() || !m.swap_free.has_value())
            return false;
        figures->swap_total = *m.swap_total;
        figures->swap_free = *m.swap_free;
        return true;
    }
    return false;
}
