#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "vlkcommon/result_codes.h"
#include "vlkhandlers/netcheck/net_checks.h"

TEST(NtpRequest, FixedBytesAndTransmitTime)
{
    unsigned char packet[NTP_PACKET_SIZE];
    // 0x12345678 seconds and a half: the fraction's first byte is 0x80.
    ntp_make_request(305419896.5, packet);
    const unsigned char head[4] = {0x1b, 15, 8, 0};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(head[i], packet[i]) << i;
    for (int i = 4; i < 40; i++)
        EXPECT_EQ(0, packet[i]) << i;
    const unsigned char transmit[8] = {0x12, 0x34, 0x56, 0x78, 0x80, 0, 0, 0};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(transmit[i], packet[40 + i]) << i;
    EXPECT_DOUBLE_EQ(305419896.5, ntp_read_timestamp(packet + 40));

    // A time of today survives the round trip to well under a millisecond.
    const double now = 3913000000.123456;
    ntp_make_request(now, packet);
    EXPECT_LT(std::fabs(ntp_read_timestamp(packet + 40) - now), 1e-6);
}

TEST(NtpReply, OnlyAServerReplyOfAKnownVersionAndASynchronisedStratumCarriesAClock)
{
    struct case_t {
        unsigned char head;    // leap, version, mode
        unsigned char stratum;
        size_t size;
        bool taken;
    };
    const case_t cases[] = {
        {0x24, 2, 48, true},   // version 4, server
        {0x1c, 1, 48, true},   // version 3, server, stratum 1
        {0x0c, 15, 48, true},  // version 1, stratum 15
        {0xe4, 2, 48, true},   // leap bits "not synchronised" are not looked at
        {0x24, 2, 68, true},   // with an extension or a key after the 48 bytes
        {0x1a, 2, 48, false},  // mode 2: symmetric passive
        {0x1b, 2, 48, false},  // mode 3: a client's request coming back
        {0x1d, 2, 48, false},  // mode 5: broadcast
        {0x04, 2, 48, false},  // version 0
        {0x2c, 2, 48, false},  // version 5
        {0x24, 0, 48, false},  // stratum 0: kiss-o'-death
        {0x24, 16, 48, false}, // stratum 16: not synchronised
        {0x24, 2, 47, false},  // too short
    };
    for (const case_t& c : cases) {
        unsigned char reply[80] = {};
        reply[0] = c.head;
        reply[1] = c.stratum;
        // Receive time stamp: 1700000000.75 s since 1970.
        const double t = 1700000000.75 + NTP_UNIX_OFFSET;
        unsigned char packet[NTP_PACKET_SIZE];
        ntp_make_request(t, packet);
        for (int i = 0; i < 8; i++)
            reply[32 + i] = packet[40 + i];
        uint64_t seconds = 0;
        EXPECT_EQ(c.taken, ntp_reply_time(reply, c.size, &seconds)) << std::hex << int(c.head) << " " << int(c.stratum);
        EXPECT_EQ(c.taken ? 1700000000u : 0u, seconds);
    }
    // A receive time before 1970 carries no clock.
    unsigned char early[NTP_PACKET_SIZE] = {0x24, 2};
    early[32] = 0x10;
    uint64_t seconds = 0;
    EXPECT_FALSE(ntp_reply_time(early, sizeof(early), &seconds));
}

TEST(SshGreeting, VersionBeforeTheSoftwareName)
{
    struct case_t {
        const char* greeting;
        const char* version;
    };
    const case_t cases[] = {
        {"SSH-2.0-OpenSSH_5.3", "2.0"},
        {"SSH-1.99-Cisco-1.25", "1.99"},
        {"SSH-2.0-", "2.0"},
        {"SSH-", ""},
        {"SSH", ""},
        {"SSH-x2.0-y", ""}, // no version characters at all
    };
    for (const case_t& c : cases) {
        char version[64];
        ssh_greeting_version(c.greeting, version, sizeof(version));
        EXPECT_STREQ(c.version, version) << c.greeting;
    }
}

// The dispatcher replaces these messages with its own, so they are checked here.
TEST(TcpServiceCheck, PortMessages)
{
    struct case_t {
        const char* params;
        const char* msg; // null: fails without a message
    };
    const case_t cases[] = {
        {"tcp", "Required \"port\" parameter missing"},
        {"tcp,127.0.0.1,", "Required \"port\" parameter missing"},
        {"http,,abc", "Invalid \"port\" parameter"},
        {"http,,65536", "Invalid \"port\" parameter"},
        {"SSH", nullptr},
        {"ssh,,22,x", nullptr},
    };
    for (const case_t& c : cases) {
        item_result_t result;
        EXPECT_EQ(HANDLER_FAIL, tcp_service_check(c.params, "127.0.0.1", &result, 0)) << c.params;
        EXPECT_EQ(c.msg ? std::string(c.msg) : std::string(), result.msg) << c.params;
        EXPECT_EQ(c.msg ? RESULT_HAS_MSG : 0u, result.type) << c.params;
    }
}

// A control character in the host or the path would change the request's lines: the item
// is refused before anything is sent. (The dispatcher replaces the message with its own.)
TEST(WebPage, ControlCharactersInHostOrPathAreRefused)
{
    struct case_t {
        const char* params;
        const char* msg;
    };
    const char* host_msg = "Invalid \"host\" parameter: control characters are not allowed.";
    const char* path_msg = "Invalid \"path\" parameter: control characters are not allowed.";
    const case_t cases[] = {
        {"127.0.0.1,\"x HTTP/1.1\r\nInjected: 1\r\n\",1", path_msg},
        {"127.0.0.1,a\tb,1", path_msg},
        {"127.0.0.1,\x7f,1", path_msg},
        {"127.0.0.1,\x1f,1", path_msg},
        {"\"127.0.0.1\r\nInjected: 1\",,1", host_msg},
        {"local\x7fhost,,1", host_msg},
    };
    using handler_t = int (*)(const char*, const char*, unsigned, item_result_t*);
    const handler_t handlers[] = {web_page_get_handler, web_page_perf_handler};
    for (const case_t& c : cases) {
        for (handler_t handler : handlers) {
            item_result_t result;
            EXPECT_EQ(HANDLER_FAIL, handler("web.page.get", c.params, 0, &result)) << c.params;
            EXPECT_EQ(std::string(c.msg), result.msg) << c.params;
            EXPECT_EQ(RESULT_HAS_MSG, result.type) << c.params;
        }
        const std::string with_regexp = std::string(c.params) + ",.";
        item_result_t result;
        EXPECT_EQ(HANDLER_FAIL, web_page_regexp_handler("web.page.regexp", with_regexp.c_str(), 0, &result));
        EXPECT_EQ(std::string(c.msg), result.msg) << c.params;
    }
}
