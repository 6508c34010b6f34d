/*
 * Reads the host's own interface table twice, first through the version-2 functions and then with
 * vlk_GetIfTable2 set to null, and expects the same descriptions in the same order both times. The
 * functions are global pointers, so resolve_iphlp_functions has to run before they are checked or
 * saved. Rows of the first read report 64-bit counters, rows of the second 32-bit ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vlkcommon/result_codes.h"
#include "vlkhandlers/netif/net_items.h"
#include "vlkhandlers/netif/win32/iphlp_functions.h"

namespace {

// The optional functions as start-up found them, put back after a test that hides them.
struct hidden_if_table2 {
    get_if_table2_fn table = vlk_GetIfTable2;
    get_if_entry2_fn entry = vlk_GetIfEntry2;
    free_mib_table_fn free = vlk_FreeMibTable;
    // The member initializers run before this body, so the pointer is already saved when the
    // global is cleared.
    hidden_if_table2() { vlk_GetIfTable2 = nullptr; }
    ~hidden_if_table2()
    {
        vlk_GetIfTable2 = table;
        vlk_GetIfEntry2 = entry;
        vlk_FreeMibTable = free;
    }
};

std::vector<std::string> descriptions(const std::vector<net_if_row_t>& rows)
{
    std::vector<std::string> names;
    for (const net_if_row_t& row : rows)
        names.push_back(row.description);
    return names;
}

TEST(NetTables, VersionTwoTableAndItsFallbackListTheSameInterfaces)
{
    resolve_iphlp_functions();
    ASSERT_NE(vlk_GetIfTable2, nullptr);
    ASSERT_NE(vlk_GetIfEntry2, nullptr);
    ASSERT_NE(vlk_FreeMibTable, nullptr);

    std::vector<net_if_row_t> wide;
    ASSERT_EQ(read_net_interfaces(&wide), SUCCEED);
    ASSERT_FALSE(wide.empty());
    for (const net_if_row_t& row : wide)
        EXPECT_EQ(row.counter_bits, 64u) << row.description;

    std::vector<net_if_row_t> narrow;
    {
        // The inner scope puts the pointers back right after the read, even when the ASSERT
        // returns from the test early.
        hidden_if_table2 hidden;
        ASSERT_EQ(read_net_interfaces(&narrow), SUCCEED);
    }
    EXPECT_EQ(descriptions(narrow), descriptions(wide));
    for (const net_if_row_t& row : narrow) {
        EXPECT_EQ(row.counter_bits, 32u) << row.description;
        EXPECT_LE(row.counters.in_octets, 0xFFFFFFFFu) << row.description;
    }

    // Both tables name the loopback interface and its address.
    std::vector<net_ip4_entry_t> addresses;
    ASSERT_EQ(read_ip4_addresses(&addresses), SUCCEED);
    const net_if_row_t* loopback = find_net_if(wide, addresses, "127.0.0.1");
    ASSERT_NE(loopback, nullptr);
    EXPECT_EQ(loopback->type, NET_IF_TYPE_LOOPBACK);
    EXPECT_NE(find_net_if(narrow, addresses, "127.0.0.1"), nullptr);
}

} // namespace
