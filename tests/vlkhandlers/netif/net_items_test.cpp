#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vlkcommon/result_codes.h"
#include "vlkhandlers/netif/net_items.h"

namespace {

net_if_row_t row_of(uint32_t index, const char* description, uint32_t type = NET_IF_TYPE_ETHERNET,
                    uint32_t admin = NET_IF_ADMIN_ENABLED)
{
    net_if_row_t row;
    row.index = index;
    row.description = description;
    row.type = type;
    row.admin_status = admin;
    return row;
}

TEST(NetIf, TypeAndStateNames)
{
    const struct {
        uint32_t type;
        const char* name;
    } types[] = {
        {1, "Other"},    {6, "Ethernet"}, {9, "Token Ring"}, {23, "PPP"},
        {24, "Software Loopback"}, {37, "ATM"}, {71, "IEEE 802.11 Wireless"},
        {131, "Tunnel type encapsulation"}, {144, "IEEE 1394 Firewire"}, {0, "unknown"}, {53, "unknown"},
    };
    for (const auto& t : types)
        EXPECT_STREQ(net_if_type_name(t.type), t.name) << t.type;
    EXPECT_STREQ(net_if_admin_status_name(0), "disabled");
    EXPECT_STREQ(net_if_admin_status_name(1), "enabled");
    EXPECT_STREQ(net_if_admin_status_name(2), "unknown");
    EXPECT_STREQ(net_if_admin_status_name(3), "unknown");
}

TEST(NetIf, FindByDescriptionOrIp4Address)
{
    const std::vector<net_if_row_t> rows = {row_of(1, "Loopback"), row_of(2, "LAN adapter"), row_of(3, "10.0.0.1")};
    const std::vector<net_ip4_entry_t> addresses = {
        {2, "192.168.1.10"}, {3, "10.0.0.2"}, {2, "192.168.1.11"}, {9, "172.16.0.1"}, {1, "10.0.0.1"}};
    const struct {
        const char* name;
        int index;  // 0: not found
    } cases[] = {
        {"LAN adapter", 2},
        {"lan adapter", 0},  // letter case counts
        {"LAN", 0},
        {"192.168.1.10", 2},
        {"192.168.1.11", 2},  // any of its addresses, not only the first
        {"10.0.0.2", 3},
        {"10.0.0.1", 1},  // rows are tried in table order, each by description and then by address
        {"172.16.0.1", 0},  // an address of no listed interface
        {"Unknown adapter", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        const net_if_row_t* found = find_net_if(rows, addresses, c.name);
        if (c.index == 0)
            EXPECT_EQ(found, nullptr) << c.name;
        else if (found == nullptr)
            ADD_FAILURE() << c.name << " not found";
        else
            EXPECT_EQ(found->index, static_cast<uint32_t>(c.index)) << c.name;
    }
}

// Each counter a different power of two, so that every sum shows which counters it took.
TEST(NetIf, ValuesByDirectionAndMode)
{
    net_if_row_t row = row_of(1, "x");
    row.counters = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};
    const struct {
        net_if_direction_t direction;
        const char* mode;
        int64_t value;  // -1: failure
    } cases[] = {
        {NET_IF_IN, "", 1},          {NET_IF_IN, "bytes", 1},     {NET_IF_OUT, "bytes", 64},
        {NET_IF_TOTAL, "bytes", 65}, {NET_IF_IN, "packets", 6},   {NET_IF_OUT, "packets", 384},
        {NET_IF_TOTAL, "packets", 390}, {NET_IF_IN, "errors", 8}, {NET_IF_OUT, "errors", 512},
        {NET_IF_TOTAL, "errors", 520},  {NET_IF_IN, "dropped", 48}, {NET_IF_OUT, "dropped", 1024},
        {NET_IF_TOTAL, "dropped", 1072}, {NET_IF_IN, "octets", -1}, {NET_IF_TOTAL, "Bytes", -1},
    };
    for (const auto& c : cases) {
        uint64_t value = 0;
        const int rc = net_if_value(c.direction, c.mode, row, &value);
        if (c.value < 0) {
            EXPECT_EQ(rc, FAIL) << c.direction << " " << c.mode;
        } else {
            EXPECT_EQ(rc, SUCCEED) << c.direction << " " << c.mode;
            EXPECT_EQ(value, static_cast<uint64_t>(c.value)) << c.direction << " " << c.mode;
        }
    }
}

// The old table's 32-bit sums wrap; the 64-bit counters of the version-2 table neither wrap
// at 2^32 on their own nor in their sums.
TEST(NetIf, CounterWidths)
{
    net_if_row_t row = row_of(1, "x");
    row.counters.in_octets = 0xFFFFFFF0u;
    row.counters.out_octets = 0x20;
    row.counters.in_ucast_pkts = 0xFFFFFFFFu;
    row.counters.in_nucast_pkts = 1;
    const struct {
        unsigned bits;
        net_if_direction_t direction;
        const char* mode;
        uint64_t value;
    } cases[] = {
        {32, NET_IF_TOTAL, "bytes", 0x10},
        {32, NET_IF_IN, "packets", 0},
        {32, NET_IF_IN, "bytes", 0xFFFFFFF0u},
        {64, NET_IF_TOTAL, "bytes", 0x100000010ull},
        {64, NET_IF_IN, "packets", 0x100000000ull},
    };
    for (const auto& c : cases) {
        row.counter_bits = c.bits;
        uint64_t value = 0;
        ASSERT_EQ(net_if_value(c.direction, c.mode, row, &value), SUCCEED);
        EXPECT_EQ(value, c.value) << c.bits << " " << c.mode;
    }
    row.counter_bits = 64;
    row.counters.in_octets = 0x123456789ABull;
    uint64_t value = 0;
    ASSERT_EQ(net_if_value(NET_IF_IN, "bytes", row, &value), SUCCEED);
    EXPECT_EQ(value, 0x123456789ABull);
}

TEST(NetIf, ListLines)
{
    const std::vector<net_if_row_t> rows = {
        row_of(1, "Software Loopback Interface 1", NET_IF_TYPE_LOOPBACK),
        row_of(7, "Intel(R) Ethernet", NET_IF_TYPE_ETHERNET, 2),
        row_of(9, "Teredo", 999, NET_IF_ADMIN_DISABLED),
    };
    const std::vector<net_ip4_entry_t> addresses = {{1, "127.0.0.1"}, {9, "10.1.2.3"}, {9, "10.1.2.4"}};
    EXPECT_EQ(net_if_list_text(rows, addresses),
              "Software Loopback         enabled  127.0.0.1       Software Loopback Interface 1\n"
              "Ethernet                  unknown  - Intel(R) Ethernet\n"
              "unknown                   disabled 10.1.2.3        Teredo\n");
    EXPECT_EQ(net_if_list_text({}, addresses), "");
}

TEST(NetIf, DiscoveryDocument)
{
    const std::vector<net_if_row_t> rows = {row_of(1, "lo"), row_of(2, "Adapter \"A\" / 2", NET_IF_TYPE_ETHERNET, 2)};
    EXPECT_EQ(net_if_discovery_json(rows), "{\n\t\"data\":[\n\t\t{\n\t\t\t\"{#IFNAME}\":\"lo\"},"
                                           "\n\t\t{\n\t\t\t\"{#IFNAME}\":\"Adapter \\\"A\\\" \\/ 2\"}]}");
    EXPECT_EQ(net_if_discovery_json({}), "{\n\t\"data\":[]}");
}

TEST(NetIf, HandlerParameters)
{
    // The loopback interface is found by its address on every system.
    const std::string long_mode(NET_IF_MODE_PARAM_SIZE, 'x');
    const std::string unknown_mode(NET_IF_MODE_PARAM_SIZE - 1, 'x');
    const std::string long_name(NET_IF_NAME_PARAM_SIZE, 'n');
    const struct {
        std::string params;
        bool ok;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1,", true},
        {"127.0.0.1,packets", true},
        {"127.0.0.1," + long_mode, true},
        {"127.0.0.1," + unknown_mode, false},
        {"127.0.0.1,bytes,x", false},
        {"127.0.0.1,octets", false},
        {"no such interface", false},
        {long_name, false},
    };
    for (const auto& c : cases) {
        item_result_t result;
        EXPECT_EQ(net_if_in_handler("k", c.params.c_str(), 0, &result), c.ok ? HANDLER_OK : HANDLER_FAIL)
            << c.params;
        EXPECT_EQ(net_if_total_handler("k", c.params.c_str(), 0, &result), c.ok ? HANDLER_OK : HANDLER_FAIL)
            << c.params;
    }
}

TEST(NetTcpListen, PortParameterRules)
{
    // Digits only: the key parser drops the blanks before a parameter, but not those after it.
    for (const char* params : {"", "65536", "80 ", "+80", "-1", "www", "80,1", "00000080"}) {
        item_result_t result;
        EXPECT_EQ(net_tcp_listen_handler("k", params, 0, &result), HANDLER_FAIL) << params;
    }
    for (const char* params : {"0", "65535", "0000080", " 80"}) {
        item_result_t result;
        ASSERT_EQ(net_tcp_listen_handler("k", params, 0, &result), HANDLER_OK) << params;
        EXPECT_EQ(result.type, RESULT_HAS_UI64);
        EXPECT_LE(result.ui64, 1u);
    }
}

// A table that gains rows between every two calls, as on a host that opens and closes
// connections all the time: a call fits when the buffer holds the table as it is then.
struct churning_table {
    unsigned long needed = 0;
    unsigned long growth = 0;
    int calls = 0;
    unsigned long operator()(void*, unsigned long* size)
    {
        calls++;
        needed += growth;
        if (*size >= needed)
            return NET_TABLE_NO_ERROR;
        *size = needed;
        return NET_TABLE_INSUFFICIENT_BUFFER;
    }
};

TEST(NetTable, ReadAgainWhileTheTableGrows)
{
    // A buffer of exactly the reported size is too small again at the next call, every time;
    // the room given beyond it lets the second read fit.
    churning_table churn{1000, 100};
    std::vector<unsigned char> buffer;
    EXPECT_EQ(read_net_table(&buffer, 16, std::ref(churn)), NET_TABLE_NO_ERROR);
    EXPECT_EQ(churn.calls, 2);
    EXPECT_GE(buffer.size(), 1200u);

    // A table that outgrows every buffer still ends after the given number of calls.
    int runaway_calls = 0;
    auto runaway = [&runaway_calls](void*, unsigned long* size) {
        runaway_calls++;
        *size *= 2;
        return NET_TABLE_INSUFFICIENT_BUFFER;
    };
    buffer.clear();
    EXPECT_EQ(read_net_table(&buffer, 16, runaway), NET_TABLE_INSUFFICIENT_BUFFER);
    EXPECT_EQ(runaway_calls, NET_TABLE_READ_ATTEMPTS);

    // A table that fits at once is read with one call into a buffer of the first size.
    churning_table still{10, 0};
    buffer.clear();
    EXPECT_EQ(read_net_table(&buffer, 16, std::ref(still)), NET_TABLE_NO_ERROR);
    EXPECT_EQ(still.calls, 1);
    EXPECT_EQ(buffer.size(), 16u);

    int calls = 0;
    auto refused = [&calls](void*, unsigned long*) {
        calls++;
        return 50ul;
    };
    EXPECT_EQ(read_net_table(&buffer, 16, refused), 50ul);
    EXPECT_EQ(calls, 1);
}

} // namespace
