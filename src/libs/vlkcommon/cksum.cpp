#include "vlkcommon/cksum.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VLK_CKSUM_CLMUL 1
#endif

namespace {

// SLICE[k][b]: the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> make_slices()
{
    std::array<std::array<uint32_t, 256>, 8> slices{};
    slices[0] = CKSUM_TABLE;
    for (size_t k = 1; k < 8; k++)
        for (size_t b = 0; b < 256; b++) {
            const uint32_t prev = slices[k - 1][b];
            slices[k][b] = (prev << 8) ^ CKSUM_TABLE[prev >> 24];
        }
    return slices;
}

constexpr std::array<std::array<uint32_t, 256>, 8> SLICE = make_slices();

inline uint32_t load_be32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

inline uint32_t step(uint32_t crc, unsigned char b)
{
    return (crc << 8) ^ CKSUM_TABLE[(crc >> 24) ^ b];
}

// Eight bytes per round: the first four carry the CRC so far.
uint32_t update_sliced(uint32_t crc, const unsigned char* p, size_t n)
{
    for (; n >= 8; n -= 8, p += 8) {
        const uint32_t hi = crc ^ load_be32(p);
        const uint32_t lo = load_be32(p + 4);
        crc = SLICE[7][hi >> 24] ^ SLICE[6][(hi >> 16) & 0xff] ^ SLICE[5][(hi >> 8) & 0xff] ^ SLICE[4][hi & 0xff] ^
              SLICE[3][lo >> 24] ^ SLICE[2][(lo >> 16) & 0xff] ^ SLICE[1][(lo >> 8) & 0xff] ^ SLICE[0][lo & 0xff];
    }
    for (; n > 0; n--, p++)
        crc = step(crc, *p);
    return crc;
}

#ifdef VLK_CKSUM_CLMUL

// x^d modulo the polynomial: the factor that moves a 64-bit half d bits further on.
constexpr uint64_t x_pow_mod(unsigned d)
{
    uint64_t v = 1;
    for (unsigned k = 0; k < d; k++) {
        v <<= 1;
        if ((v & 0x100000000ull) != 0)
            v ^= 0x100000000ull | CKSUM_POLYNOMIAL;
    }
    return v;
}

// Folding: a 128-bit block X = Xh x^64 + Xl, d bits before a later block, is congruent there
// to Xh (x^(d+64) mod P) + Xl (x^d mod P), a product of under 96 bits that is XORed into
// that block. The blocks are loaded byte-reversed so that bit i is the coefficient of x^i.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load_reversed(const unsigned char* at, __m128i reverse)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), reverse);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t update_clmul(uint32_t crc, const unsigned char* p, size_t n)
{
    constexpr size_t FOLD_BYTES = 64;
    if (n < FOLD_BYTES)
        return update_sliced(crc, p, n);

    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(x_pow_mod(512 + 64)),
                                        static_cast<long long>(x_pow_mod(512)));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(x_pow_mod(128 + 64)),
                                        static_cast<long long>(x_pow_mod(128)));

    // The CRC so far is XORed into the first four bytes.
    __m128i x0 = _mm_xor_si128(load_reversed(p, reverse), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i x1 = load_reversed(p + 16, reverse);
    __m128i x2 = load_reversed(p + 32, reverse);
    __m128i x3 = load_reversed(p + 48, reverse);
    p += FOLD_BYTES;
    n -= FOLD_BYTES;
    for (; n >= FOLD_BYTES; n -= FOLD_BYTES, p += FOLD_BYTES) {
        x0 = _mm_xor_si128(fold(x0, k512), load_reversed(p, reverse));
        x1 = _mm_xor_si128(fold(x1, k512), load_reversed(p + 16, reverse));
        x2 = _mm_xor_si128(fold(x2, k512), load_reversed(p + 32, reverse));
        x3 = _mm_xor_si128(fold(x3, k512), load_reversed(p + 48, reverse));
    }
    __m128i x = _mm_xor_si128(fold(x0, k128), x1);
    x = _mm_xor_si128(fold(x, k128), x2);
    x = _mm_xor_si128(fold(x, k128), x3);
    for (; n >= 16; n -= 16, p += 16)
        x = _mm_xor_si128(fold(x, k128), load_reversed(p, reverse));

    // What is left is congruent to the 16 bytes of x, whose CRC from 0 the table gives.
    alignas(16) unsigned char rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(x, reverse));
    crc = update_sliced(0, rest, sizeof(rest));
    return update_sliced(crc, p, n);
}

using update_fn = uint32_t (*)(uint32_t, const unsigned char*, size_t);

update_fn choose_update()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"))
        return update_clmul;
    return update_sliced;
}

#endif

} // namespace

uint32_t cksum_update_bytewise(uint32_t crc, const void* data, size_t n)
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (; n > 0; n--, p++)
        crc = step(crc, *p);
    return crc;
}

uint32_t cksum_update_sliced(uint32_t crc, const void* data, size_t n)
{
    return update_sliced(crc, static_cast<const unsigned char*>(data), n);
}

uint32_t cksum_update(uint32_t crc, const void* data, size_t n)
{
    const auto* p = static_cast<const unsigned char*>(data);
#ifdef VLK_CKSUM_CLMUL
    static const update_fn update = choose_update();
    return update(crc, p, n);
#else
    return update_sliced(crc, p, n);
#endif
}

uint32_t cksum_final(uint32_t crc, uint64_t n)
{
    for (; n != 0; n >>= 8)
        crc = step(crc, static_cast<unsigned char>(n & 0xff));
    return ~crc;
}
