#pragma once

#include <cstdint>

// What vm.memory.size and system.swap.size need from the platform, in bytes. A reader fills
// only the part it is asked for, since some parts cost a call of their own.
enum memory_part_t {
    MEMORY_PHYSICAL,  // total and available
    MEMORY_CACHED,    // cached
    MEMORY_SWAP,      // swap_total and swap_free
};

struct memory_figures_t {
    uint64_t total = 0;
    uint64_t available = 0;
    uint64_t cached = 0;
    uint64_t swap_total = 0;
    uint64_t swap_free = 0;
};

// false when the figures cannot be had (the item then fails).
bool read_memory_figures(memory_part_t part, memory_figures_t* figures);
