#pragma once

#include <cstddef>
#include <cstdint>

// The MD5 message digest (RFC 1321), fed in pieces of any size.

constexpr size_t MD5_DIGEST_SIZE = 16;
constexpr size_t MD5_BLOCK_SIZE = 64;

struct md5_state_t {
    uint32_t abcd[4];                // chaining words A, B, C, D
    uint64_t count;                  // message length so far, in bits
    unsigned char buf[MD5_BLOCK_SIZE];  // the block being filled
};

void md5_digest_init(md5_state_t* state);
void md5_digest_update(md5_state_t* state, const void* data, size_t n);
// Pads, appends the length and writes the 16-byte digest; the state must be initialised
// again before it is used for another message.
void md5_digest_final(md5_state_t* state, unsigned char digest[MD5_DIGEST_SIZE]);
