#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comms_fixture.h"
#include "vlkcomms/comms.h"
#include "vlkcomms/peer_check.h"
#include "vlkcommon/result_codes.h"

namespace {

TEST(PeerCheck, AddressMatchRules)
{
    struct case_t {
        const char* entry;
        const char* peer;
        bool match;
    };
    const case_t cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"fe80::1:2", "fe80::1:2", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},   // mapped
        {"127.0.0.1", "::127.0.0.1", true},        // compatible
        {"127.0.0.1", "::ffff:127.0.0.2", false},
        {"127.0.0.1", "::fffe:127.0.0.1", false},
        {"127.0.0.1", "1::127.0.0.1", false},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"::127.0.0.1", "127.0.0.1", true},
        {"::1", "127.0.0.1", false},
        {"::ffff:10.0.0.1", "127.0.0.1", false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " / " + c.peer);
        const vlk_sockaddr_t entry = address_of(c.entry);
        const vlk_sockaddr_t peer = address_of(c.peer);
        EXPECT_EQ(c.match, ip_address_match(&entry, &peer));
    }
}

TEST(PeerCheck, ServerLists)
{
    // An entry beyond the first 2047 characters of the list is never seen.
    std::string long_list;
    // Each entry adds 10 characters, so with a limit of 2047 the loop stops at 205 entries and
    // 2050 characters. The matching address then starts wholly beyond the limit, and none of the
    // entries before it match the peer.
    while (long_list.size() < MAX_SERVER_LIST_LEN)
        long_list += "192.0.2.1,";
    long_list += "127.0.0.1";

    struct case_t {
        const char* peer;
        std::string list;
        int result;
    };
    // A name that does not resolve is passed over and the search goes on, and empty entries admit
    // nobody.
    const case_t cases[] = {
        {"127.0.0.1", "127.0.0.1", SUCCEED},
        {"127.0.0.1", "192.0.2.7,::1,127.0.0.1", SUCCEED},
        {"127.0.0.1", "no-such-host.invalid,127.0.0.1", SUCCEED},
        {"127.0.0.1", "127.0.0.1,", SUCCEED},
        {"127.0.0.1", ",127.0.0.1", SUCCEED},
        {"127.0.0.1", "", FAIL},
        {"127.0.0.1", ",", FAIL},
        {"127.0.0.1", "::1", FAIL},
        {"::ffff:127.0.0.1", "127.0.0.1", SUCCEED},
        {"::1", "127.0.0.1", FAIL},
        {"::1", "192.0.2.7,::1", SUCCEED},
        {"127.0.0.1", long_list, FAIL},
    };
    for (const case_t& c : cases) {
        // Only the start of the list goes into the trace, which keeps the long one readable.
        SCOPED_TRACE(std::string(c.peer) + " / " + c.list.substr(0, 40));
        const vlk_sockaddr_t peer = address_of(c.peer);
        EXPECT_EQ(c.result, peer_in_server_list(&peer, c.list.c_str()));
    }
    const vlk_sockaddr_t peer = address_of("127.0.0.1");
    // A null list rejects the peer just as an empty one does.
    EXPECT_EQ(FAIL, peer_in_server_list(&peer, nullptr));
}

// A name admits only the first address it resolves to.
TEST(PeerCheck, HostNameAdmitsItsFirstAddressOnly)
{
    vlk_socket_startup();
    std::vector<vlk_sockaddr_t> resolved;
    if (vlk_sock_resolve("localhost", nullptr, 0, &resolved) != 0 || resolved.empty())
        GTEST_SKIP() << "localhost does not resolve on this machine (no entry in its hosts file)";
    const vlk_sockaddr_t first = address_of("localhost", 0);
    ASSERT_NE(VLK_FAMILY_OTHER, first.family);
    const vlk_sockaddr_t other = address_of(first.family == VLK_FAMILY_IPV4 ? "::1" : "127.0.0.1");
    EXPECT_EQ(SUCCEED, peer_in_server_list(&first, "localhost"));
    EXPECT_EQ(FAIL, peer_in_server_list(&other, "localhost"));
}

TEST(PeerCheck, AcceptedConnections)
{
    struct case_t {
        const char* address;
        const char* list;
        const char* text;   // null: admitted
    };
    const case_t cases[] = {
        {"127.0.0.1", "127.0.0.1", nullptr},
        {"127.0.0.1", "::1", "Connection from [127.0.0.1] rejected. Allowed server is [::1]."},
        {"::1", "::1", nullptr},
        {"::1", "127.0.0.1,192.0.2.7", "Connection from [::1] rejected. Allowed server is [127.0.0.1,192.0.2.7]."},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " / " + c.list);
        if (std::string(c.address) == "::1" && !ipv6_loopback_available()) {
            std::printf("%s: case [%s / %s] not run\n", NO_IPV6_LOOPBACK, c.address, c.list);
            continue;
        }
        connected_pair_t pair;
        ASSERT_TRUE(connect_pair(&pair, c.address));
        vlk_socket_set_error("unchanged");
        EXPECT_EQ(c.text == nullptr ? SUCCEED : FAIL, vlk_socket_check_peer(&pair.server, c.list));
        EXPECT_STREQ(c.text == nullptr ? "unchanged" : c.text, vlk_socket_error_text());
    }
}

TEST(PeerCheck, WithoutConnectionRejects)
{
    // No accepted connection: no peer address, which no list admits.
    vlk_connection_t s;
    EXPECT_EQ(FAIL, vlk_socket_check_peer(&s, "127.0.0.1"));
    EXPECT_STREQ("Connection rejected. Allowed server is [127.0.0.1].", vlk_socket_error_text());
}

} // namespace
