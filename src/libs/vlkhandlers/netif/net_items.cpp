/*
 * Answers the network interface items and the TCP listen item from tables that the platform
 * functions read afresh for each request. The in, out and total handlers share net_if_handler,
 * which finds one row by description or IPv4 address and lets net_if_value pick the counters for
 * the mode and direction. Discovery and list turn the rows into JSON or aligned text instead. Only
 * read_net_table works on raw buffers: it is the retry loop for tables that can grow between two
 * calls. Nothing is kept from one request to the next.
 */
#include "vlkhandlers/netif/net_items.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "vlkcommon/numbers.h"
#include "vlkcommon/result_codes.h"
#include "vlkjson/json.h"
#include "vlkitems/item_key.h"

namespace {

constexpr int NET_IF_MAX_PARAMS = 2;
constexpr int NET_TCP_LISTEN_MAX_PARAMS = 1;

struct type_name_t {
    uint32_t type;
    const char* name;
};

// The longest name here has 25 characters, which is exactly the width of the type column in
// net_if_list_text; a longer one would push the later columns out of line.
constexpr type_name_t TYPE_NAMES[] = {
    {NET_IF_TYPE_OTHER, "Other"},
    {NET_IF_TYPE_ETHERNET, "Ethernet"},
    {NET_IF_TYPE_TOKEN_RING, "Token Ring"},
    {NET_IF_TYPE_PPP, "PPP"},
    {NET_IF_TYPE_LOOPBACK, "Software Loopback"},
    {NET_IF_TYPE_ATM, "ATM"},
    {NET_IF_TYPE_WIRELESS, "IEEE 802.11 Wireless"},
    {NET_IF_TYPE_TUNNEL, "Tunnel type encapsulation"},
    {NET_IF_TYPE_FIREWIRE, "IEEE 1394 Firewire"},
};

// Adds the counters in 64 bits and then cuts the total to the row's width. With 32-bit counters,
// 4294967290 + 10 = 4294967300 comes out as 4. The test for 64 has to come first, because shifting
// a 64-bit value by 64 is undefined.
uint64_t sum(const net_if_row_t& row, std::initializer_list<uint64_t> counters)
{
    uint64_t total = 0;
    for (uint64_t c : counters)
        total += c;
    // The old table's counters are 32 bits wide, and so are its sums.
    return row.counter_bits >= 64 ? total : total & ((uint64_t{1} << row.counter_bits) - 1);
}

// Common body of the three traffic items. More than two parameters, a missing or overlong name, a
// failed table read, an unmatched name and an unknown mode all end in HANDLER_FAIL, with the
// result left unset.
int net_if_handler(net_if_direction_t direction, const char* params, item_result_t* result)
{
    if (count_key_params(params) > NET_IF_MAX_PARAMS)
        return HANDLER_FAIL;
    char name[NET_IF_NAME_PARAM_SIZE];
    if (get_key_param(params, 1, name, sizeof(name)) != 0)
        return HANDLER_FAIL;
    char mode[NET_IF_MODE_PARAM_SIZE];
    // A missing mode is no error: it becomes the empty string, which net_if_value treats as
    // "bytes".
    if (get_key_param(params, 2, mode, sizeof(mode)) != 0)
        mode[0] = '\0';

    std::vector<net_ip4_entry_t> addresses;
    std::vector<net_if_row_t> rows;
    if (read_ip4_addresses(&addresses) != SUCCEED || read_net_interfaces(&rows) != SUCCEED)
        return HANDLER_FAIL;
    // The returned pointer points into rows, so rows must stay alive and unchanged until the value
    // has been taken.
    const net_if_row_t* row = find_net_if(rows, addresses, name);
    uint64_t value = 0;
    if (row == nullptr || net_if_value(direction, mode, *row, &value) != SUCCEED)
        return HANDLER_FAIL;
    set_result_ui64(result, value);
    return HANDLER_OK;
}

} // namespace

const char* net_if_type_name(uint32_t type)
{
    // A linear search is enough for so few entries; types that are not listed, NET_IF_TYPE_UNKNOWN
    // among them, fall through to "unknown".
    for (const type_name_t& t : TYPE_NAMES)
        if (t.type == type)
            return t.name;
    return "unknown";
}

const char* net_if_admin_status_name(uint32_t status)
{
    if (status == NET_IF_ADMIN_DISABLED)
        return "disabled";
    if (status == NET_IF_ADMIN_ENABLED)
        return "enabled";
    return "unknown";
}

const net_if_row_t* find_net_if(const std::vector<net_if_row_t>& rows,
                                const std::vector<net_ip4_entry_t>& addresses, const char* name)
{
    for (const net_if_row_t& row : rows) {
        if (row.description == name)
            return &row;
        for (const net_ip4_entry_t& a : addresses)
            if (a.index == row.index && a.address == name)
                return &row;
    }
    return nullptr;
}

int net_if_value(net_if_direction_t direction, const char* mode, const net_if_row_t& row, uint64_t* value)
{
    const net_if_counters_t& c = row.counters;
    // NET_IF_TOTAL differs from both single directions, so it sets in and out together. The
    // direction that is not wanted adds zeros below: with 3 input and 2 output errors the modes
    // give 3, 2 and 5.
    const bool in = direction != NET_IF_OUT;
    const bool out = direction != NET_IF_IN;
    // Mode words are compared exactly, including case. An unknown word returns FAIL and leaves
    // value untouched.
    if (mode[0] == '\0' || std::strcmp(mode, "bytes") == 0)
        *value = sum(row, {in ? c.in_octets : 0, out ? c.out_octets : 0});
    else if (std::strcmp(mode, "packets") == 0)
        *value = sum(row, {in ? c.in_ucast_pkts : 0, in ? c.in_nucast_pkts : 0, out ? c.out_ucast_pkts : 0,
                           out ? c.out_nucast_pkts : 0});
    else if (std::strcmp(mode, "errors") == 0)
        *value = sum(row, {in ? c.in_errors : 0, out ? c.out_errors : 0});
    else if (std::strcmp(mode, "dropped") == 0)
        *value = sum(row, {in ? c.in_discards : 0, in ? c.in_unknown_protos : 0, out ? c.out_discards : 0});
    else
        return FAIL;
    return SUCCEED;
}

// Without rows the "data" array is still written, just empty, so a host without interfaces is not
// a failure.
std::string net_if_discovery_json(const std::vector<net_if_row_t>& rows)
{
    json_builder_t j;
    json_builder_init(&j, JSON_INLINE_SIZE);
    json_builder_add_array(&j, "data");
    for (const net_if_row_t& row : rows) {
        // Elements of an array carry no key, hence the null name.
        json_builder_add_object(&j, nullptr);
        json_builder_add_string(&j, "{#IFNAME}", row.description.c_str(), JSON_OUT_QUOTED);
        json_builder_close(&j);
    }
    json_builder_close(&j);
    // The text is copied into a string of its own before json_builder_free releases the builder.
    std::string text = j.text;
    json_builder_free(&j);
    return text;
}

std::string net_if_list_text(const std::vector<net_if_row_t>& rows, const std::vector<net_ip4_entry_t>& addresses)
{
    std::string text;
    // The buffer holds only the fixed-width parts: type and state take 25 + 1 + 8 = 34 characters,
    // and a dotted address 1 + 15. The description has no such limit and is therefore appended
    // straight to the string.
    char column[64];
    for (const net_if_row_t& row : rows) {
        std::snprintf(column, sizeof(column), "%-25s %-8s", net_if_type_name(row.type),
                      net_if_admin_status_name(row.admin_status));
        text += column;
        // Only the first address in table order is shown; further addresses of the same interface
        // do not appear, though find_net_if accepts them as names.
        const net_ip4_entry_t* first = nullptr;
        for (const net_ip4_entry_t& a : addresses) {
            if (a.index == row.index) {
                first = &a;
                break;
            }
        }
        if (first != nullptr) {
            std::snprintf(column, sizeof(column), " %-15s", first->address.c_str());
            text += column;
        } else {
            text += " -";
        }
        text += ' ';
        text += row.description;
        text += '\n';
    }
    return text;
}

int net_if_in_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    return net_if_handler(NET_IF_IN, params, result);
}

int net_if_out_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    return net_if_handler(NET_IF_OUT, params, result);
}

int net_if_total_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    return net_if_handler(NET_IF_TOTAL, params, result);
}

// Needs the interface rows alone, so a failure to read the address table cannot affect it.
int net_if_discovery_handler(const char*, const char*, unsigned, item_result_t* result)
{
    std::vector<net_if_row_t> rows;
    if (read_net_interfaces(&rows) != SUCCEED)
        return HANDLER_FAIL;
    set_result_str(result, net_if_discovery_json(rows));
    return HANDLER_OK;
}

int net_if_list_handler(const char*, const char*, unsigned, item_result_t* result)
{
    std::vector<net_ip4_entry_t> addresses;
    std::vector<net_if_row_t> rows;
    if (read_ip4_addresses(&addresses) != SUCCEED || read_net_interfaces(&rows) != SUCCEED)
        return HANDLER_FAIL;
    set_result_text(result, net_if_list_text(rows, addresses));
    return HANDLER_OK;
}

// Takes one port number and answers 1 or 0. A port that does not parse or a table that cannot be
// read is a failure, not a 0, so "not listening" stays distinct from "not known".
int net_tcp_listen_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > NET_TCP_LISTEN_MAX_PARAMS)
        return HANDLER_FAIL;
    char text[NET_PORT_PARAM_SIZE];
    uint16_t port = 0;
    if (get_key_param(params, 1, text, sizeof(text)) != 0 || parse_ushort(text, &port) != SUCCEED)
        return HANDLER_FAIL;
    bool listening = false;
    if (read_tcp_listening(port, &listening) != SUCCEED)
        return HANDLER_FAIL;
    set_result_ui64(result, listening ? 1 : 0);
    return HANDLER_OK;
}

// Calls read until it answers with anything but "buffer too small" or the attempts run out. If a
// call with a small buffer reports 1000 bytes, the next one gets 1500. Errors of other kinds end
// the loop at once, and when all attempts fall short the caller receives
// NET_TABLE_INSUFFICIENT_BUFFER.
unsigned long read_net_table(std::vector<unsigned char>* buffer, unsigned long first_size,
                             const net_table_read_fn& read)
{
    unsigned long size = first_size;
    // Starting from this code lets the loop make its first call.
    unsigned long code = NET_TABLE_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < NET_TABLE_READ_ATTEMPTS && code == NET_TABLE_INSUFFICIENT_BUFFER; attempt++) {
        if (buffer->size() < size)
            buffer->resize(size);
        // The buffer only grows, so it may be larger than the size asked for. The callback has to
        // be told the real size, and it overwrites size with its own answer.
        size = static_cast<unsigned long>(buffer->size());
        code = read(buffer->data(), &size);
        // The reported size fits the table as it was at that call; on a host that opens and
        // closes connections by the thousand a second it has grown again by the next one, so
        // the next buffer has room for half as many rows again.
        if (code == NET_TABLE_INSUFFICIENT_BUFFER)
            size += size / 2;
    }
    return code;
}
