#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "vlkcommon/result_codes.h"
#include "support/item_context_edit.h"
#include "vlkcomms/comms.h"
#include "vlkcomms/socket_platform.h"
#include "vlkhandlers/dns/dns_message.h"

// The UDP exchange with a named server that has nothing on its port: the refusal ends the
// query at once, on every system, instead of letting it wait out timeout x count.

namespace {

// A loopback UDP port that nobody holds: one a socket of ours could bind, then let go.
uint16_t free_udp_port()
{
    for (unsigned port = 47153; port < 47353; ++port) {
        char service[8];
        std::snprintf(service, sizeof(service), "%u", port);
        std::vector<vlk_sockaddr_t> addresses;
        if (vlk_sock_resolve("127.0.0.1", service, RESOLVE_NUMERIC_HOST, &addresses) != 0 || addresses.empty())
            continue;
        unique_sock_t probe(vlk_sock_create_datagram(&addresses.front()));
        if (probe && vlk_sock_bind(probe.get(), &addresses.front()) == SUCCEED)
            return static_cast<uint16_t>(port);
    }
    return 0;
}

TEST(DnsUdpExchange, RefusedSingleServerFailsAtOnce)
{
    ASSERT_EQ(vlk_socket_startup(), SUCCEED);
    const int saved_timeout = item_context().timeout;
    edit_item_context([](item_context_t& c) { c.timeout = 30; });
    const uint16_t port = free_udp_port();
    ASSERT_NE(port, 0);
    std::vector<dns_record_t> records;
    const auto start = std::chrono::steady_clock::now();
    // 10 s x 2 tries: a query that missed the refusal would take 20 s.
    const int rc = dns_ask_servers({{{127, 0, 0, 1}, port}}, "vlk.test", 1, 10, 2, &records);
    const auto took = std::chrono::steady_clock::now() - start;
    edit_item_context([&](item_context_t& c) { c.timeout = saved_timeout; });
    EXPECT_EQ(rc, DNS_QUERY_FAILED);
    EXPECT_LT(took, std::chrono::seconds(5));
}

} // namespace
