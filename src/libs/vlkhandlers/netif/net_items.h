#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vlkitems/item_result.h"

// The network interface items and net.tcp.listen. The platform reads its interface, address
// and TCP tables afresh at each request; the name matching, the modes and the output formats
// are worked out here for both targets.

constexpr size_t NET_IF_NAME_PARAM_SIZE = 2048;  // at most 2047 characters
constexpr size_t NET_IF_MODE_PARAM_SIZE = 32;    // longer modes count as missing
constexpr size_t NET_PORT_PARAM_SIZE = 8;        // at most 7 characters

int net_if_in_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int net_if_out_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int net_if_total_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int net_if_discovery_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int net_if_list_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int net_tcp_listen_handler(const char* key, const char* params, unsigned flags, item_result_t* result);

// Interface types (the numbers of the interface table) that have names of their own.
constexpr uint32_t NET_IF_TYPE_UNKNOWN = 0;
constexpr uint32_t NET_IF_TYPE_OTHER = 1;
constexpr uint32_t NET_IF_TYPE_ETHERNET = 6;
constexpr uint32_t NET_IF_TYPE_TOKEN_RING = 9;
constexpr uint32_t NET_IF_TYPE_PPP = 23;
constexpr uint32_t NET_IF_TYPE_LOOPBACK = 24;
constexpr uint32_t NET_IF_TYPE_ATM = 37;
constexpr uint32_t NET_IF_TYPE_WIRELESS = 71;
constexpr uint32_t NET_IF_TYPE_TUNNEL = 131;
constexpr uint32_t NET_IF_TYPE_FIREWIRE = 144;

// Administrative states of the interface table (2, "down" there, has no name of its own).
constexpr uint32_t NET_IF_ADMIN_DISABLED = 0;
constexpr uint32_t NET_IF_ADMIN_ENABLED = 1;

// The counters of one interface as the table gives them.
struct net_if_counters_t {
    uint64_t in_octets = 0;
    uint64_t in_ucast_pkts = 0;
    uint64_t in_nucast_pkts = 0;
    uint64_t in_errors = 0;
    uint64_t in_discards = 0;
    uint64_t in_unknown_protos = 0;
    uint64_t out_octets = 0;
    uint64_t out_ucast_pkts = 0;
    uint64_t out_nucast_pkts = 0;
    uint64_t out_errors = 0;
    uint64_t out_discards = 0;
};

// One row of the interface table. counter_bits is 64 where the system keeps 64-bit counters
// and 32 where only the old table is there: sums of 32-bit counters wrap as they do.
struct net_if_row_t {
    uint32_t index = 0;
    std::string description;  // UTF-8: the adapter's description, or the kernel's name
    uint32_t type = NET_IF_TYPE_UNKNOWN;
    uint32_t admin_status = NET_IF_ADMIN_DISABLED;
    unsigned counter_bits = 64;
    net_if_counters_t counters;
};

// One IPv4 address of an interface, in dotted form.
struct net_ip4_entry_t {
    uint32_t index = 0;
    std::string address;
};

// Platform, each SUCCEED or FAIL. The interface rows come in table order, without the rows
// that could not be re-read.
int read_ip4_addresses(std::vector<net_ip4_entry_t>* addresses);
int read_net_interfaces(std::vector<net_if_row_t>* rows);
// Whether any local address listens on the TCP port (IPv4 and, where the platform has a table
// for it, IPv6).
int read_tcp_listening(uint16_t port, bool* listening);

enum net_if_direction_t { NET_IF_IN, NET_IF_OUT, NET_IF_TOTAL };

const char* net_if_type_name(uint32_t type);
const char* net_if_admin_status_name(uint32_t status);

// The first row, in table order, whose description is exactly the name or that holds the
// name as one of its IPv4 addresses; null when none does.
const net_if_row_t* find_net_if(const std::vector<net_if_row_t>& rows,
                                const std::vector<net_ip4_entry_t>& addresses, const char* name);

// The counter or sum of counters of a mode ("" is "bytes"), modulo 2^counter_bits; FAIL for
// an unknown mode.
int net_if_value(net_if_direction_t direction, const char* mode, const net_if_row_t& row, uint64_t* value);

std::string net_if_discovery_json(const std::vector<net_if_row_t>& rows);
// One line per row: type, administrative state, first IPv4 address (or "-"), description.
std::string net_if_list_text(const std::vector<net_if_row_t>& rows, const std::vector<net_ip4_entry_t>& addresses);

// The IP helper's way of sizing a table: a call reports ERROR_INSUFFICIENT_BUFFER and the size
// it needs, and the caller grows its buffer. A table can grow again between two calls (a busy
// server opens connections all the time), so this gives each retry half as much room again as
// the reported size and tries up to NET_TABLE_READ_ATTEMPTS times rather than failing on the
// second answer. Returns the last call's error code (0 on success).
constexpr unsigned long NET_TABLE_NO_ERROR = 0;
constexpr unsigned long NET_TABLE_INSUFFICIENT_BUFFER = 122;
constexpr int NET_TABLE_READ_ATTEMPTS = 8;
using net_table_read_fn = std::function<unsigned long(void* buffer, unsigned long* size)>;
unsigned long read_net_table(std::vector<unsigned char>* buffer, unsigned long first_size,
                             const net_table_read_fn& read);
