#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The checksum of the POSIX cksum utility: the CRC-32 of polynomial 0x04C11DB7, most
// significant bit first, starting at 0, over the data and then over the length in bytes
// (its low byte first, as few bytes as it needs), complemented at the end.

constexpr uint32_t CKSUM_POLYNOMIAL = 0x04C11DB7;

// Entry b is the CRC of the single byte b: entry 1 is the polynomial itself.
constexpr std::array<uint32_t, 256> make_cksum_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t crc = b << 24;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ CKSUM_POLYNOMIAL : crc << 1;
        table[b] = crc;
    }
    return table;
}

inline constexpr std::array<uint32_t, 256> CKSUM_TABLE = make_cksum_table();

// One table step per byte: crc = (crc << 8) ^ table[(crc >> 24) ^ b]. The plain form the
// faster one below must always agree with.
uint32_t cksum_update_bytewise(uint32_t crc, const void* data, size_t n);

// The same CRC eight bytes at a time through eight tables: what cksum_update uses where the
// processor has no carry-less multiplication.
uint32_t cksum_update_sliced(uint32_t crc, const void* data, size_t n);

// The same CRC, by folding with carry-less multiplication where the processor has it
// (checked when first called), else sliced.
uint32_t cksum_update(uint32_t crc, const void* data, size_t n);

// Feeds the length and complements: the value cksum prints for n bytes whose CRC is crc.
uint32_t cksum_final(uint32_t crc, uint64_t n);
