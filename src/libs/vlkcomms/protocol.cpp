/*
 * Builds and takes apart the fixed 13-byte header that precedes a payload, moving the length byte
 * by byte with shifts so that the result does not depend on the machine's byte order.
 */
#include "vlkcomms/protocol.h"

#include <cstring>

void encode_frame_header(uint64_t length, unsigned char header[FRAME_HEADER_SIZE])
{
    std::memcpy(header, FRAME_SIGNATURE, FRAME_SIGNATURE_SIZE);
    // Lowest byte first: a length of 300 (0x12C) gives 2C 01 and six zero bytes.
    for (size_t i = 0; i < FRAME_LENGTH_SIZE; i++)
        header[FRAME_SIGNATURE_SIZE + i] = static_cast<unsigned char>(length >> (8 * i));
}

bool is_frame_signature(const char* data, size_t size)
{
    return size == FRAME_SIGNATURE_SIZE && std::memcmp(data, FRAME_SIGNATURE, FRAME_SIGNATURE_SIZE) == 0;
}

bool is_frame_signature_prefix(const char* data, size_t size)
{
    return size > 0 && size < FRAME_SIGNATURE_SIZE && std::memcmp(data, FRAME_SIGNATURE, size) == 0;
}

uint64_t decode_frame_length(const unsigned char* bytes, size_t count)
{
    uint64_t length = 0;
    for (size_t i = 0; i < count && i < FRAME_LENGTH_SIZE; i++)
        length |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return length;
}
