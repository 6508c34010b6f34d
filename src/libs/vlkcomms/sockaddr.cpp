/*
 * Turns a system socket address into the portable form and compares two such forms. The whole
 * address is kept for later system calls, while family and IP bytes are picked out at fixed
 * offsets. A short address or one of another family stays VLK_FAMILY_OTHER, which never equals
 * anything, itself included.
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
    if (length < SOCKADDR_FAMILY_OFFSET + SOCKADDR_FAMILY_SIZE)
        return;

    uint16_t family = 0;
    // Copied rather than read through a cast, because raw is a plain byte array.
    std::memcpy(&family, out->raw + SOCKADDR_FAMILY_OFFSET, SOCKADDR_FAMILY_SIZE);
    if (family == VLK_AF_INET && length >= SOCKADDR_IN_ADDR_OFFSET + 4) {
        out->family = VLK_FAMILY_IPV4;
        std::memcpy(out->ip, out->raw + SOCKADDR_IN_ADDR_OFFSET, 4);
    } else if (family == VLK_AF_INET6 && length >= SOCKADDR_IN6_ADDR_OFFSET + 16) {
        out->family = VLK_FAMILY_IPV6;
        std::memcpy(out->ip, out->raw + SOCKADDR_IN6_ADDR_OFFSET, 16);
    }
}

bool vlk_sockaddr_same_endpoint(const vlk_sockaddr_t* a, const vlk_sockaddr_t* b)
{
    // The port sits right after the family in sockaddr_in and sockaddr_in6 alike.
    constexpr size_t port_offset = SOCKADDR_FAMILY_OFFSET + SOCKADDR_FAMILY_SIZE;
    if (a->family == VLK_FAMILY_OTHER || a->family != b->family)
        return false;
    // Compares just the bytes that the family fills.
    const size_t size = a->family == VLK_FAMILY_IPV4 ? 4 : 16;
    return std::memcmp(a->ip, b->ip, size) == 0 && std::memcmp(a->raw + port_offset, b->raw + port_offset, 2) == 0;
}
