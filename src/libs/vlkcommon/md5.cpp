/*
 * Computes MD5 digests of a message that arrives in pieces. The caller runs md5_digest_init, then
 * md5_digest_update any number of times, then md5_digest_final, all on one md5_state_t. Update
 * completes a part-filled buf first, passes whole blocks to md5_blocks and keeps the remainder in
 * buf; how full buf is follows from count and is stored nowhere else. Final sends its padding
 * through update as well, so the chaining words are mixed in md5_blocks alone.
 */
#include "vlkcommon/md5.h"

#include <cstring>

namespace {

// Assembles the word byte by byte, so the result depends neither on the host's byte order nor on
// the alignment of p. The casts come before the shifts because an unsigned char promotes to int,
// where a top byte of 0x80 or more shifted by 24 would not fit.
inline uint32_t load_le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// s must lie between 1 and 31: at 0 the right shift would be by 32, which is undefined for a
// 32-bit value. The steps below pass 4 to 23.
inline uint32_t rotl(uint32_t v, int s)
{
    return (v << s) | (v >> (32 - s));
}

// The four auxiliary functions, in the forms that need the fewest operations.
inline uint32_t f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t g(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Of the four words only the first argument changes. The calls rotate the argument order instead
// of moving values between variables, so the order of the steps must stay as it is.
#define MD5_STEP(fn, a, b, c, d, xk, s, t)                                                                            \
    do {                                                                                                               \
        (a) += fn((b), (c), (d)) + (xk) + static_cast<uint32_t>(t);                                                  \
        (a) = rotl((a), (s)) + (b);                                                                                    \
    } while (0)

// Processes whole 64-byte blocks.
void md5_blocks(uint32_t abcd[4], const unsigned char* p, size_t blocks)
{
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    for (; blocks > 0; blocks--, p += MD5_BLOCK_SIZE) {
        uint32_t x[16];
        for (int k = 0; k < 16; k++)
            x[k] = load_le32(p + 4 * k);
        // Kept for the additions after the last round, which mix the block's input state back into
        // its result.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        MD5_STEP(f, a, b, c, d, x[0], 7, 0xd76aa478);
        MD5_STEP(f, d, a, b, c, x[1], 12, 0xe8c7b756);
        MD5_STEP(f, c, d, a, b, x[2], 17, 0x242070db);
        MD5_STEP(f, b, c, d, a, x[3], 22, 0xc1bdceee);
        MD5_STEP(f, a, b, c, d, x[4], 7, 0xf57c0faf);
        MD5_STEP(f, d, a, b, c, x[5], 12, 0x4787c62a);
        MD5_STEP(f, c, d, a, b, x[6], 17, 0xa8304613);
        MD5_STEP(f, b, c, d, a, x[7], 22, 0xfd469501);
        MD5_STEP(f, a, b, c, d, x[8], 7, 0x698098d8);
        MD5_STEP(f, d, a, b, c, x[9], 12, 0x8b44f7af);
        MD5_STEP(f, c, d, a, b, x[10], 17, 0xffff5bb1);
        MD5_STEP(f, b, c, d, a, x[11], 22, 0x895cd7be);
        MD5_STEP(f, a, b, c, d, x[12], 7, 0x6b901122);
        MD5_STEP(f, d, a, b, c, x[13], 12, 0xfd987193);
        MD5_STEP(f, c, d, a, b, x[14], 17, 0xa679438e);
        MD5_STEP(f, b, c, d, a, x[15], 22, 0x49b40821);

        // The second round takes the words in steps of 5 from x[1], modulo 16: 1, 6, 11, 0, 5 and
        // so on.
        MD5_STEP(g, a, b, c, d, x[1], 5, 0xf61e2562);
        MD5_STEP(g, d, a, b, c, x[6], 9, 0xc040b340);
        MD5_STEP(g, c, d, a, b, x[11], 14, 0x265e5a51);
        MD5_STEP(g, b, c, d, a, x[0], 20, 0xe9b6c7aa);
        MD5_STEP(g, a, b, c, d, x[5], 5, 0xd62f105d);
        MD5_STEP(g, d, a, b, c, x[10], 9, 0x02441453);
        MD5_STEP(g, c, d, a, b, x[15], 14, 0xd8a1e681);
        MD5_STEP(g, b, c, d, a, x[4], 20, 0xe7d3fbc8);
        MD5_STEP(g, a, b, c, d, x[9], 5, 0x21e1cde6);
        MD5_STEP(g, d, a, b, c, x[14], 9, 0xc33707d6);
        MD5_STEP(g, c, d, a, b, x[3], 14, 0xf4d50d87);
        MD5_STEP(g, b, c, d, a, x[8], 20, 0x455a14ed);
        MD5_STEP(g, a, b, c, d, x[13], 5, 0xa9e3e905);
        MD5_STEP(g, d, a, b, c, x[2], 9, 0xfcefa3f8);
        MD5_STEP(g, c, d, a, b, x[7], 14, 0x676f02d9);
        MD5_STEP(g, b, c, d, a, x[12], 20, 0x8d2a4c8a);

        // Here the step is 3, starting from x[5]: 5, 8, 11, 14, 1.
        MD5_STEP(h, a, b, c, d, x[5], 4, 0xfffa3942);
        MD5_STEP(h, d, a, b, c, x[8], 11, 0x8771f681);
        MD5_STEP(h, c, d, a, b, x[11], 16, 0x6d9d6122);
        MD5_STEP(h, b, c, d, a, x[14], 23, 0xfde5380c);
        MD5_STEP(h, a, b, c, d, x[1], 4, 0xa4beea44);
        MD5_STEP(h, d, a, b, c, x[4], 11, 0x4bdecfa9);
        MD5_STEP(h, c, d, a, b, x[7], 16, 0xf6bb4b60);
        MD5_STEP(h, b, c, d, a, x[10], 23, 0xbebfbc70);
        MD5_STEP(h, a, b, c, d, x[13], 4, 0x289b7ec6);
        MD5_STEP(h, d, a, b, c, x[0], 11, 0xeaa127fa);
        MD5_STEP(h, c, d, a, b, x[3], 16, 0xd4ef3085);
        MD5_STEP(h, b, c, d, a, x[6], 23, 0x04881d05);
        MD5_STEP(h, a, b, c, d, x[9], 4, 0xd9d4d039);
        MD5_STEP(h, d, a, b, c, x[12], 11, 0xe6db99e5);
        MD5_STEP(h, c, d, a, b, x[15], 16, 0x1fa27cf8);
        MD5_STEP(h, b, c, d, a, x[2], 23, 0xc4ac5665);

        // Here the step is 7, starting from x[0]: 0, 7, 14, 5, 12.
        MD5_STEP(i, a, b, c, d, x[0], 6, 0xf4292244);
        MD5_STEP(i, d, a, b, c, x[7], 10, 0x432aff97);
        MD5_STEP(i, c, d, a, b, x[14], 15, 0xab9423a7);
        MD5_STEP(i, b, c, d, a, x[5], 21, 0xfc93a039);
        MD5_STEP(i, a, b, c, d, x[12], 6, 0x655b59c3);
        MD5_STEP(i, d, a, b, c, x[3], 10, 0x8f0ccc92);
        MD5_STEP(i, c, d, a, b, x[10], 15, 0xffeff47d);
        MD5_STEP(i, b, c, d, a, x[1], 21, 0x85845dd1);
        MD5_STEP(i, a, b, c, d, x[8], 6, 0x6fa87e4f);
        MD5_STEP(i, d, a, b, c, x[15], 10, 0xfe2ce6e0);
        MD5_STEP(i, c, d, a, b, x[6], 15, 0xa3014314);
        MD5_STEP(i, b, c, d, a, x[13], 21, 0x4e0811a1);
        MD5_STEP(i, a, b, c, d, x[4], 6, 0xf7537e82);
        MD5_STEP(i, d, a, b, c, x[11], 10, 0xbd3af235);
        MD5_STEP(i, c, d, a, b, x[2], 15, 0x2ad7d2bb);
        MD5_STEP(i, b, c, d, a, x[9], 21, 0xeb86d391);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    abcd[0] = a;
    abcd[1] = b;
    abcd[2] = c;
    abcd[3] = d;
}

#undef MD5_STEP

} // namespace

// buf needs no clearing: with count at 0 it holds no message bytes, and update writes them before
// md5_blocks reads the block.
void md5_digest_init(md5_state_t* state)
{
    state->abcd[0] = 0x67452301;
    state->abcd[1] = 0xefcdab89;
    state->abcd[2] = 0x98badcfe;
    state->abcd[3] = 0x10325476;
    state->count = 0;
}

void md5_digest_update(md5_state_t* state, const void* data, size_t n)
{
    if (n == 0)
        return;  // data may be null then, and memcpy must not see it
    const auto* p = static_cast<const unsigned char*>(data);
    // Must be taken before count grows. A count of 800 bits is 100 bytes, so 36 bytes are waiting
    // in buf.
    size_t used = static_cast<size_t>(state->count / 8 % MD5_BLOCK_SIZE);
    state->count += static_cast<uint64_t>(n) * 8;

    if (used > 0) {
        const size_t take = n < MD5_BLOCK_SIZE - used ? n : MD5_BLOCK_SIZE - used;
        std::memcpy(state->buf + used, p, take);
        used += take;
        p += take;
        n -= take;
        if (used < MD5_BLOCK_SIZE)
            return;
        md5_blocks(state->abcd, state->buf, 1);
    }
    // Whole blocks are read straight from the caller's memory; with fewer than 64 bytes left the
    // block count is 0 and abcd stays as it is.
    md5_blocks(state->abcd, p, n / MD5_BLOCK_SIZE);
    p += n / MD5_BLOCK_SIZE * MD5_BLOCK_SIZE;
    // buf is empty at this point, so the remainder goes to its start. With 36 bytes waiting and n
    // = 100, 28 complete the block, 64 are processed directly and 8 end up here.
    std::memcpy(state->buf, p, n % MD5_BLOCK_SIZE);
}

void md5_digest_final(md5_state_t* state, unsigned char digest[MD5_DIGEST_SIZE])
{
    // One 1 bit, zeros up to 56 bytes into a block, then the bit count in little-endian order.
    const uint64_t bits = state->count;
    // The length is copied first because the update call below adds the padding to state->count as
    // well.
    const size_t used = static_cast<size_t>(bits / 8 % MD5_BLOCK_SIZE);
    // The 8 length bytes must end a block. With used = 3, pad is 53 and 3 + 53 + 8 = 64; with used
    // = 60 the length no longer fits, so pad is 60 and the total is 128.
    const size_t pad = used < 56 ? 56 - used : 120 - used;
    // pad is largest at used = 56, where it is 64, so 72 bytes hold every case. The initialiser
    // zeroes all bytes after the 0x80.
    unsigned char tail[MD5_BLOCK_SIZE + 8] = {0x80};
    for (int k = 0; k < 8; k++)
        tail[pad + k] = static_cast<unsigned char>(bits >> (8 * k));
    md5_digest_update(state, tail, pad + 8);
    for (int k = 0; k < 4; k++)
        store_le32(digest + 4 * k, state->abcd[k]);
}
