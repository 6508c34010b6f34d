/*
 * Copies a system address into the portable form and, when the copy is long enough for its family,
 * picks out the address bytes at the fixed offsets.
 */
#include <cstdint>
#include <cstring>

#include "vlkcomms/socket_platform.h"

void vlk_sockaddr_take(const void* address, size_t length, vlk_sockaddr_t* out)
{
    *out = vlk_sockaddr_t{};
    if (length > sizeof(out->raw))
        length = sizeof(out->raw);
    std::memcpy(out->raw, address, length);
    out->raw_length = static_cast<int>(length);
    // Too short to hold a family: the result stays VLK_FAMILY_OTHER with zero ip bytes.
    if (length < SOCKADDR_FAMILY_OFFSET + SOCKADDR_FAMILY_SIZE)
        return;

    uint16_t family = 0;
    std::memcpy(&family, out->raw + SOCKADDR_FAMILY_OFFSET, SOCKADDR_FAMILY_SIZE);
    if (family == VLK_AF_INET && length >= SOCKADDR_IN_ADDR_OFFSET + 4) {
        out->family = VLK_FAMILY_IPV4;
        std::memcpy(out->ip, out->raw + SOCKADDR_IN_ADDR_OFFSET, 4);
    } else if (family == VLK_AF_INET6 && length >= SOCKADDR_IN6_ADDR_OFFSET + 16) {
        out->family = VLK_FAMILY_IPV6;
        std::memcpy(out->ip, out->raw + SOCKADDR_IN6_ADDR_OFFSET, 16);
    }
}
