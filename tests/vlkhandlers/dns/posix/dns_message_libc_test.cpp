#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <resolv.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vlkhandlers/dns/dns_message.h"

// The portable DNS code prints addresses and names as the C library does on this system.

TEST(DnsMessageLibc, Ip6TextIsWhatInetNtopPrints)
{
    std::mt19937 random(20270102);
    for (int round = 0; round < 20000; ++round) {
        unsigned char address[16];
        // Mostly zero words, so that every shape of zero runs and embedded IPv4 comes up.
        for (int i = 0; i < 8; ++i) {
            const unsigned word = random() % 3 == 0 ? random() & 0xffff : (random() % 8 == 0 ? 0xffff : 0);
            address[2 * i] = static_cast<unsigned char>(word >> 8);
            address[2 * i + 1] = static_cast<unsigned char>(word & 0xff);
        }
        char text[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, address, text, sizeof(text)), nullptr);
        ASSERT_EQ(dns_ip6_text(address), text);
    }
}

TEST(DnsMessageLibc, NamesAreWhatDnExpandPrints)
{
    // Every byte value in a label, in an answer whose owner points at the question.
    for (int c = 0; c < 256; ++c) {
        std::vector<unsigned char> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
        m.insert(m.end(), {3, 'x', static_cast<unsigned char>(c), 'y', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});
        m.insert(m.end(), {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 12});
        std::vector<dns_record_t> records;
        ASSERT_EQ(dns_parse_answer(m.data(), m.size(), &records), 0) << c;
        char expanded[NS_MAXDNAME];
        ASSERT_GT(dn_expand(m.data(), m.data() + m.size(), m.data() + 12, expanded, sizeof(expanded)), 0);
        EXPECT_EQ(records.at(0).owner.value_or(""), expanded) << c;
        EXPECT_EQ(records.at(0).host, expanded) << c;
    }
}
