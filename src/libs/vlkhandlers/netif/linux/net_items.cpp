#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/unique_handle.h"
#include "vlkhandlers/netif/net_items.h"

// The kernel's own sources: /proc/net/dev for the interfaces (in its order, down ones too) and
// their 64-bit counters, /sys/class/net for each one's index, type and flags, getifaddrs for
// the IPv4 addresses and /proc/net/tcp, /proc/net/tcp6 for the listening sockets.

namespace {

constexpr const char* NET_DEV_PATH = "/proc/net/dev";
constexpr const char* SYS_NET_PATH = "/sys/class/net/";
constexpr const char* TCP_TABLES[] = {"/proc/net/tcp", "/proc/net/tcp6"};
constexpr unsigned TCP_STATE_LISTEN = 0x0A;
constexpr int NET_DEV_HEADER_LINES = 2;
constexpr int NET_DEV_FIELDS = 16;
// The kernel's GRE over IPv6, which the C library's header does not name.
constexpr unsigned long HW_TYPE_IP6GRE = 823;

struct file_traits {
    using value_type = FILE*;
    static value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { std::fclose(v); }
};

struct ifaddrs_traits {
    using value_type = ifaddrs*;
    static value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { freeifaddrs(v); }
};

// The first line of /sys/class/net/<name>/<attribute>, as a number in the given base.
bool read_sys_number(const std::string& name, const char* attribute, int base, unsigned long* value)
{
    std::ifstream in(SYS_NET_PATH + name + "/" + attribute);
    std::string line;
    if (!std::getline(in, line) || line.empty())
        return false;
    char* end = nullptr;
    *value = std::strtoul(line.c_str(), &end, base);
    return end != line.c_str();
}

bool sys_entry_exists(const std::string& name, const char* entry)
{
    struct stat st;
    return stat((SYS_NET_PATH + name + "/" + entry).c_str(), &st) == 0;
}

// The kernel's hardware type (ARPHRD_*) as the interface-table type it corresponds to.
uint32_t interface_type(const std::string& name)
{
    unsigned long hw = 0;
    if (!read_sys_number(name, "type", 10, &hw))
        return NET_IF_TYPE_UNKNOWN;
    switch (hw) {
    case ARPHRD_ETHER:
        // Wireless adapters present themselves as Ethernet.
        return sys_entry_exists(name, "wireless") || sys_entry_exists(name, "phy80211") ? NET_IF_TYPE_WIRELESS
                                                                                         : NET_IF_TYPE_ETHERNET;
    case ARPHRD_LOOPBACK:
        return NET_IF_TYPE_LOOPBACK;
    case ARPHRD_PPP:
        return NET_IF_TYPE_PPP;
    case ARPHRD_ATM:
        return NET_IF_TYPE_ATM;
    case ARPHRD_IEEE802:
    case ARPHRD_IEEE802_TR:
        return NET_IF_TYPE_TOKEN_RING;
    case ARPHRD_IEEE1394:
        return NET_IF_TYPE_FIREWIRE;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return NET_IF_TYPE_WIRELESS;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case HW_TYPE_IP6GRE:
    case ARPHRD_NONE:  // tun devices and the like: no link layer of their own
        return NET_IF_TYPE_TUNNEL;
    default:
        return NET_IF_TYPE_OTHER;
    }
}

// One line of /proc/net/dev after its header: "name: rx fields... tx fields...".
bool parse_net_dev_line(const char* line, net_if_row_t* row)
{
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr)
        return false;
    const char* start = line;
    while (*start == ' ' || *start == '\t')
        start++;
    row->description.assign(start, colon);
    unsigned long long f[NET_DEV_FIELDS];
    if (std::sscanf(colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                    &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], &f[11],
                    &f[12], &f[13], &f[14], &f[15]) != NET_DEV_FIELDS)
        return false;
    // Receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes packets
    // errs drop fifo colls carrier compressed. The packet counts include multicast.
    net_if_counters_t& c = row->counters;
    c.in_octets = f[0];
    c.in_ucast_pkts = f[1];
    c.in_errors = f[2];
    c.in_discards = f[3];
    c.out_octets = f[8];
    c.out_ucast_pkts = f[9];
    c.out_errors = f[10];
    c.out_discards = f[11];
    return true;
}

// The "local_address:port" and state columns of one line of a /proc/net/tcp table.
bool listens_on(const char* line, uint16_t port)
{
    char local[64];
    unsigned state = 0;
    if (std::sscanf(line, " %*s %63s %*s %x", local, &state) != 2 || state != TCP_STATE_LISTEN)
        return false;
    const char* colon = std::strrchr(local, ':');
    if (colon == nullptr)
        return false;
    char* end = nullptr;
    const unsigned long local_port = std::strtoul(colon + 1, &end, 16);
    return end != colon + 1 && *end == '\0' && local_port == port;
}

} // namespace

int read_ip4_addresses(std::vector<net_ip4_entry_t>* addresses)
{
    unique_handle_t<ifaddrs_traits> list;
    if (getifaddrs(list.put()) != 0)
        return FAIL;
    for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        // An address with a label ("eth0:1") belongs to the interface before the colon.
        std::string name = a->ifa_name;
        name = name.substr(0, name.find(':'));
        const unsigned index = if_nametoindex(name.c_str());
        if (index == 0)
            continue;
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr)
            continue;
        addresses->push_back({index, text});
    }
    return SUCCEED;
}

int read_net_interfaces(std::vector<net_if_row_t>* rows)
{
    unique_handle_t<file_traits> dev(std::fopen(NET_DEV_PATH, "r"));
    if (!dev)
        return FAIL;
    char line[512];
    for (int n = 0; std::fgets(line, sizeof(line), dev.get()) != nullptr; n++) {
        net_if_row_t row;
        if (n < NET_DEV_HEADER_LINES || !parse_net_dev_line(line, &row))
            continue;
        // An interface that went away since the list was read is skipped.
        unsigned long value = 0;
        if (!read_sys_number(row.description, "ifindex", 10, &value))
            continue;
        row.index = static_cast<uint32_t>(value);
        row.type = interface_type(row.description);
        row.admin_status = read_sys_number(row.description, "flags", 16, &value) && (value & IFF_UP) != 0
                               ? NET_IF_ADMIN_ENABLED
                               : NET_IF_ADMIN_DISABLED;
        row.counter_bits = 64;
        rows->push_back(std::move(row));
    }
    return SUCCEED;
}

// The IPv4 table must be there; the IPv6 one is missing when IPv6 is off.
int read_tcp_listening(uint16_t port, bool* listening)
{
    *listening = false;
    for (const char* path : TCP_TABLES) {
        unique_handle_t<file_traits> table(std::fopen(path, "r"));
        if (!table) {
            if (path == TCP_TABLES[0])
                return FAIL;
            continue;
        }
        char line[512];
        while (!*listening && std::fgets(line, sizeof(line), table.get()) != nullptr)
            *listening = listens_on(line, port);
        if (*listening)
            break;
    }
    return SUCCEED;
}
