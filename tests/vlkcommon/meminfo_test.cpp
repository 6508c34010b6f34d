#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "vlkcommon/meminfo.h"

namespace {

constexpr uint64_t KIB = 1024;

struct available_case {
    const char* name;
    const char* text;
    std::optional<uint64_t> available_kib;
};

// The memory items and the memory counter both answer from this one figure.
TEST(Meminfo, AvailableMemory)
{
    const available_case cases[] = {
        {"kernel estimate", "MemTotal: 8000 kB\nMemFree: 100 kB\nMemAvailable: 5000 kB\nBuffers: 10 kB\nCached: 20 kB\n",
         5000},
        {"before 3.14: free, buffers and cache", "MemTotal: 8000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 20 kB\n",
         130},
        {"before 3.14, no buffers line", "MemTotal: 8000 kB\nMemFree: 100 kB\nCached: 20 kB\n", 120},
        {"estimate above the total", "MemTotal: 1000 kB\nMemFree: 800 kB\nBuffers: 100 kB\nCached: 300 kB\n", 1000},
        {"kernel estimate above the total", "MemTotal: 1000 kB\nMemAvailable: 1200 kB\n", 1000},
        {"no total to cap with", "MemAvailable: 1200 kB\n", 1200},
        // Buffers and cache alone say nothing of free memory.
        {"neither MemAvailable nor MemFree", "MemTotal: 1000 kB\nBuffers: 300 kB\nCached: 900 kB\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const available_case& c : cases) {
        const std::optional<uint64_t> got = meminfo_available(parse_meminfo(c.text));
        ASSERT_EQ(c.available_kib.has_value(), got.has_value()) << c.name;
        if (got.has_value()) {
            EXPECT_EQ(*c.available_kib * KIB, *got) << c.name;
        }
    }
}

TEST(Meminfo, LinesThatCannotBeRead)
{
    // Column-aligned as the kernel writes it, without a final line end, with names the items
    // do not use, a prefix of a used name, a line without number and one that overflows.
    const meminfo_t m = parse_meminfo("MemTotal:       16314884 kB\n"
                                      "MemTotalX:             1 kB\n"
                                      "HugePages_Total:       0\n"
                                      "MemFree: kB\n"
                                      "Cached:\t\t42 kB\n"
                                      "garbage without colon\n"
                                      "Buffers: 18014398509481984 kB\n"
                                      "SwapTotal:    2097148 kB\n"
                                      "SwapFree:     2097148 kB");
    EXPECT_EQ(16314884 * KIB, m.total);
    EXPECT_EQ(std::nullopt, m.free);
    EXPECT_EQ(std::nullopt, m.available);
    EXPECT_EQ(42 * KIB, m.cached);
    EXPECT_EQ(std::nullopt, m.buffers); // 2^54 KiB is past 64 bits of bytes
    EXPECT_EQ(2097148 * KIB, m.swap_total);
    EXPECT_EQ(2097148 * KIB, m.swap_free);

    // The largest figure that fits, and a sum of fallback figures that would not.
    const uint64_t largest_kib = UINT64_MAX / KIB;
    const std::string big = std::to_string(largest_kib);
    const meminfo_t huge = parse_meminfo("MemFree: " + big + " kB\nBuffers: " + big + " kB\nCached: " + big + " kB\n");
    EXPECT_EQ(largest_kib * KIB, huge.free);
    EXPECT_EQ(UINT64_MAX, meminfo_available(huge));
}

TEST(Meminfo, ReadsTheFile)
{
    const auto path = std::filesystem::temp_directory_path() / "vlk_meminfo_test";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "MemTotal: 2000 kB\nMemFree: 500 kB\n";
    }
    meminfo_t m;
    ASSERT_TRUE(read_meminfo(path.string().c_str(), &m));
    EXPECT_EQ(2000 * KIB, m.total);
    EXPECT_EQ(500 * KIB, meminfo_available(m));
    std::filesystem::remove(path);
    EXPECT_FALSE(read_meminfo(path.string().c_str(), &m));
}

} // namespace
