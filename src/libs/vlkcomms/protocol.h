#pragma once

#include <cstddef>
#include <cstdint>

// The framing of messages on the wire: "VLKD", the version byte 0x01, the payload length as
// 8 bytes little-endian, then the payload without a terminator.

constexpr char FRAME_SIGNATURE[] = "VLKD\x01";
constexpr size_t FRAME_SIGNATURE_SIZE = 5;
constexpr size_t FRAME_LENGTH_SIZE = 8;
constexpr size_t FRAME_HEADER_SIZE = FRAME_SIGNATURE_SIZE + FRAME_LENGTH_SIZE;

// The 13 header bytes of a message with `length` payload bytes.
void encode_frame_header(uint64_t length, unsigned char header[FRAME_HEADER_SIZE]);

// True when the first `size` bytes are exactly the 5 signature bytes.
bool is_frame_signature(const char* data, size_t size);

// True when 1 to 4 bytes match the start of the signature: the rest of a framed header may
// still be on its way.
bool is_frame_signature_prefix(const char* data, size_t size);

// The length from `count` (at most 8) received length bytes; missing bytes count as zero.
uint64_t decode_frame_length(const unsigned char* bytes, size_t count);
