#include "vlkcomms/peer_check.h"

#include <cstring>
#include <vector>

#include "vlkcomms/comms.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/str_util.h"

namespace {

constexpr unsigned char IPV4_COMPATIBLE_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr unsigned char IPV4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An IPv6 address that carries the IPv4 address in its last 4 bytes.
bool ipv6_holds_ipv4(const vlk_sockaddr_t* v6, const vlk_sockaddr_t* v4)
{
    const bool embeds = std::memcmp(v6->ip, IPV4_COMPATIBLE_PREFIX, 12) == 0 ||
                        std::memcmp(v6->ip, IPV4_MAPPED_PREFIX, 12) == 0;
    return embeds && std::memcmp(v6->ip + 12, v4->ip, 4) == 0;
}

} // namespace

bool ip_address_match(const vlk_sockaddr_t* entry, const vlk_sockaddr_t* peer)
{
    if (entry->family == VLK_FAMILY_IPV4 && peer->family == VLK_FAMILY_IPV4)
        return std::memcmp(entry->ip, peer->ip, 4) == 0;
    if (entry->family == VLK_FAMILY_IPV6 && peer->family == VLK_FAMILY_IPV6)
        return std::memcmp(entry->ip, peer->ip, 16) == 0;
    if (entry->family == VLK_FAMILY_IPV4 && peer->family == VLK_FAMILY_IPV6)
        return ipv6_holds_ipv4(peer, entry);
    if (entry->family == VLK_FAMILY_IPV6 && peer->family == VLK_FAMILY_IPV4)
        return ipv6_holds_ipv4(entry, peer);
    return false;
}

int peer_in_server_list(const vlk_sockaddr_t* peer, const char* server_list)
{
    if (server_list == nullptr)
        return FAIL;

    char list[MAX_SERVER_LIST_LEN + 1];
    copy_bounded(list, server_list, sizeof(list));

    // Entries are resolved for every connection, so a server whose name moves to another
    // address is admitted without a restart. A "," at the very end ends the walk.
    std::vector<vlk_sockaddr_t> addresses;
    for (char* entry = list; *entry != '\0';) {
        char* comma = std::strchr(entry, ',');
        if (comma != nullptr)
            *comma = '\0';
        // An empty entry names no server (Windows would resolve it to this host's addresses).
        addresses.clear();
        if (*entry != '\0' && vlk_sock_resolve(entry, nullptr, 0, &addresses) == 0 && !addresses.empty() &&
            ip_address_match(&addresses.front(), peer))
            return SUCCEED;
        if (comma == nullptr)
            break;
        entry = comma + 1;
    }
    return FAIL;
}
