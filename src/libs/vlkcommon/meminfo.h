#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The Linux memory figures (/proc/meminfo) that the memory items and the memory counter use,
// read the one way for both so that they cannot disagree.

constexpr const char* MEMINFO_PATH = "/proc/meminfo";

// In bytes; a figure the text lacks (or has in a form that cannot be read) stays empty.
struct meminfo_t {
    std::optional<uint64_t> total;      // MemTotal
    std::optional<uint64_t> free;       // MemFree
    std::optional<uint64_t> available;  // MemAvailable (kernels since 3.14)
    std::optional<uint64_t> buffers;    // Buffers
    std::optional<uint64_t> cached;     // Cached
    std::optional<uint64_t> swap_total; // SwapTotal
    std::optional<uint64_t> swap_free;  // SwapFree
};

// Lines of the form "Name: <kB> kB"; other lines and names are skipped.
meminfo_t parse_meminfo(std::string_view text);

// Reads and parses the file; false when it cannot be opened or read.
bool read_meminfo(const char* path, meminfo_t* info);

// What can be had without swapping: the kernel's own estimate, or on older kernels free memory
// and the page cache (MemFree + Buffers + Cached), never more than MemTotal. Empty when the
// text has neither MemAvailable nor MemFree.
std::optional<uint64_t> meminfo_available(const meminfo_t& info);
