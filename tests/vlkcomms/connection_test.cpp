/*
 * Drives connect, listen and accept over real loopback sockets and checks both their success and
 * the text and state they leave on failure. A test first gets a free port from the fixture, then
 * connects a client and accepts it on the same thread, which works because the system completes
 * the handshake into the listener's backlog before accept is called. Failures are judged by the
 * return code, by vlk_socket_error_text, which holds the calling thread's last error, and by the
 * object being left without sockets. Parts that need ::1 are skipped on machines without it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comms_fixture.h"
#include "vlkcomms/comms.h"
#include "vlkcomms/socket_platform.h"
#include "vlkcommon/result_codes.h"

namespace {

std::string port_suffix(const char* address, uint16_t port)
{
    return "[[" + std::string(address) + "]:" + std::to_string(port) + "]";
}

TEST(Connect, FailuresLeaveTextAndNoSocket)
{
    // The port was listened on and closed a moment ago, so a connection to it is refused instead
    // of being served.
    const uint16_t closed = closed_port("127.0.0.1");
    struct case_t {
        const char* source;
        const char* host;
        std::string text;   // the error text, or its start when it ends with ": "
    };
    // The host is resolved before anything is connected, and a source address must be numeric and
    // present on this machine. Each row stops at a different step, so each has its own text.
    const case_t cases[] = {
        {nullptr, "no-such-host.invalid", "cannot resolve [no-such-host.invalid]"},
        {nullptr, "127.0.0.1", "cannot connect to " + port_suffix("127.0.0.1", closed) + ": [0x"},
        {"not-an-ip", "127.0.0.1", "invalid source IP address [not-an-ip]"},
        // TEST-NET-1 is on no interface of this host.
        {"192.0.2.1", "127.0.0.1", "bind() failed: [0x"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        vlk_connection_t s;
        EXPECT_EQ(FAIL, vlk_socket_connect(&s, c.source, c.host, closed, vlk_deadline_after(0)));
        // A text ending in "[0x" is followed by a system error code that differs between
        // platforms, so just its start is compared. The other texts must match to the last
        // character.
        if (c.text.back() == 'x' || c.text.back() == ' ')
            EXPECT_TRUE(starts_with(vlk_socket_error_text(), c.text)) << vlk_socket_error_text();
        else
            EXPECT_STREQ(c.text.c_str(), vlk_socket_error_text());
        // A failed connect must not leave a handle behind, also when it had already created a
        // socket before bind() or the connection failed.
        EXPECT_EQ(VLK_INVALID_SOCKET, s.socket);
    }
}

TEST(Connect, FromSourceAddressWithTimeout)
{
    vlk_listener_t listener;
    const uint16_t port = listen_on_free_port(&listener, "127.0.0.1");
    ASSERT_NE(0, port);
    vlk_connection_t client;
    // The first address is the one the client binds to, the second the one it connects to. The
    // peer check below sees the bound address from the accepted side.
    ASSERT_EQ(SUCCEED, vlk_socket_connect(&client, "127.0.0.1", "127.0.0.1", port, vlk_deadline_after(7)))
        << vlk_socket_error_text();
    vlk_connection_t server;
    ASSERT_EQ(SUCCEED, vlk_socket_accept(&listener, &server)) << vlk_socket_error_text();
    EXPECT_EQ(SUCCEED, vlk_socket_check_peer(&server, "127.0.0.1"));
}

TEST(Connect, ReusingAnObjectClosesItsConnection)
{
    if (!ipv6_loopback_available())
        GTEST_SKIP() << NO_IPV6_LOOPBACK;
    vlk_listener_t listener;
    const uint16_t port = listen_on_free_port(&listener, "::1");
    ASSERT_NE(0, port);
    vlk_connection_t server;
    vlk_connection_t client;
    ASSERT_EQ(SUCCEED, vlk_socket_connect(&client, nullptr, "::1", port, vlk_deadline_after(5))) << vlk_socket_error_text();
    ASSERT_EQ(SUCCEED, vlk_socket_accept(&listener, &server));
    // Connecting again drops the first connection: its accepted end reads the end of stream.
    ASSERT_EQ(SUCCEED, vlk_socket_connect(&client, nullptr, "::1", port, vlk_deadline_after(5))) << vlk_socket_error_text();
    char* data = nullptr;
    // The accepted end reads 0 bytes because the client's first socket was closed. Had that socket
    // stayed open, this receive would run into its five-second deadline and fail.
    EXPECT_EQ(0, vlk_socket_recv(&server, &data, RECV_UNTIL_CLOSE, vlk_deadline_after(5))) << vlk_socket_error_text();
    // Accepting into the same object replaces its first connection with the second one, which has
    // been waiting in the backlog.
    ASSERT_EQ(SUCCEED, vlk_socket_accept(&listener, &server));
    ASSERT_EQ(SUCCEED, vlk_socket_send(&client, "over IPv6", SEND_WITH_HEADER, vlk_deadline_after(5)));
    // The count is 9 characters of text plus 5 bytes for the signature and the byte after it; the
    // 8 length bytes are not counted.
    EXPECT_EQ(14, vlk_socket_recv(&server, &data, 0, vlk_deadline_after(5)));
    EXPECT_STREQ("over IPv6", data);
}

TEST(Listen, EveryAddressOfTheList)
{
    if (!ipv6_loopback_available())
        GTEST_SKIP() << NO_IPV6_LOOPBACK;
    vlk_listener_t listener;
    // The empty entry names no address.
    const uint16_t port = listen_on_free_port(&listener, "127.0.0.1,,::1");
    ASSERT_NE(0, port);
    // Two sockets for three entries: the empty one between the commas is passed over and is not
    // taken as a wildcard.
    EXPECT_EQ(2u, listener.listen_sockets.size());

    // Both are pending; accept takes the first listening socket in list order.
    vlk_connection_t server;
    vlk_connection_t v6;
    vlk_connection_t v4;
    ASSERT_EQ(SUCCEED, vlk_socket_connect(&v6, nullptr, "::1", port, vlk_deadline_after(5)));
    ASSERT_EQ(SUCCEED, vlk_socket_connect(&v4, nullptr, "127.0.0.1", port, vlk_deadline_after(5)));
    // Accept picks among the sockets that are ready when it looks, so both connections must have
    // arrived before the first call for the order to be certain.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The IPv6 client connected first, yet the IPv4 one is expected first: the order of the list
    // decides, not the order of arrival.
    for (const char* expected_peer : {"127.0.0.1", "::1"}) {
        ASSERT_EQ(SUCCEED, vlk_socket_accept(&listener, &server)) << vlk_socket_error_text();
        EXPECT_TRUE(server.accepted);
        EXPECT_EQ(SUCCEED, vlk_socket_check_peer(&server, expected_peer)) << vlk_socket_error_text();
    }
    // Closing resets the accepted flag along with the handle, so the object can be told from a
    // live connection and used again.
    vlk_socket_close(&server);
    EXPECT_FALSE(server.accepted);
    EXPECT_EQ(VLK_INVALID_SOCKET, server.socket);
}

// With no ListenIP every wildcard address gets its own socket, so IPv4 and IPv6 clients are
// both served (an IPv6 socket that also took IPv4 would make the IPv4 bind fail).
TEST(Listen, AllWildcardAddresses)
{
    vlk_listener_t listener;
    const uint16_t port = listen_on_free_port(&listener, nullptr);
    ASSERT_NE(0, port);
    // The expected number comes from the resolver, so the test holds on machines with one IP
    // family as well as on those with two.
    const int ip_count = listen_sockets_wanted(nullptr, port);
    ASSERT_GT(ip_count, 0);
    EXPECT_EQ(ip_count, static_cast<int>(listener.listen_sockets.size()));
    vlk_connection_t server;

    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        // Without ::1 the loop goes on, so the IPv4 client is still checked; the test as a whole
        // is not skipped.
        if (std::string(host) == "::1" && !ipv6_loopback_available()) {
            std::printf("%s: the IPv6 wildcard is not asked\n", NO_IPV6_LOOPBACK);
            continue;
        }
        vlk_connection_t client;
        ASSERT_EQ(SUCCEED, vlk_socket_connect(&client, nullptr, host, port, vlk_deadline_after(5))) << vlk_socket_error_text();
        ASSERT_EQ(SUCCEED, vlk_socket_accept(&listener, &server));
        EXPECT_EQ(SUCCEED, vlk_socket_check_peer(&server, host)) << vlk_socket_error_text();
    }
}

TEST(Listen, Failures)
{
    const uint16_t port = closed_port("127.0.0.1");
    vlk_listener_t holder;
    ASSERT_EQ(SUCCEED, vlk_tcp_listen(&holder, "127.0.0.1", port));

    struct case_t {
        const char* list;
        std::string text;   // exact, or the start when it ends with "[0x" or ": ["
    };
    const std::string p = std::to_string(port);
    // An address that cannot be resolved or is not on this host fails the whole listen at once,
    // while one whose port is taken is passed over. If no socket is left at the end, because all
    // were passed over or the list is empty, the "unable to serve" text results. "localhost" fails
    // because names are not looked up here.
    const case_t cases[] = {
        {"localhost", "cannot resolve address [[localhost]:" + p + "]: ["},
        {"192.0.2.1", "bind() for [[192.0.2.1]:" + p + "] failed: [0x"},
        {"127.0.0.1", "vlk_tcp_listen() fatal error: unable to serve on any address [[127.0.0.1]:" + p + "]"},
        {"", "vlk_tcp_listen() fatal error: unable to serve on any address [[]:" + p + "]"},
        // The address in use is skipped; the next one fails, and ::1 must be closed again.
        {"::1,127.0.0.1,bad", "cannot resolve address [[bad]:" + p + "]: ["},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.list);
        if (std::strstr(c.list, "::1") != nullptr && !ipv6_loopback_available()) {
            std::printf("%s: case [%s] not run\n", NO_IPV6_LOOPBACK, c.list);
            continue;
        }
        vlk_listener_t s;
        EXPECT_EQ(FAIL, vlk_tcp_listen(&s, c.list, port));
        if (c.text.back() == 'x' || c.text.back() == '[')
            EXPECT_TRUE(starts_with(vlk_socket_error_text(), c.text)) << vlk_socket_error_text();
        else
            EXPECT_STREQ(c.text.c_str(), vlk_socket_error_text());
        // No socket may remain in the listener after a failure, including those opened for earlier
        // entries of the list.
        EXPECT_EQ(0u, s.listen_sockets.size());
    }
    vlk_connection_t client;
    EXPECT_EQ(FAIL, vlk_socket_connect(&client, nullptr, "::1", port, vlk_deadline_after(5)));
}

TEST(Listen, AtMost256Sockets)
{
    std::string list;
    for (int i = 1; i <= 257; i++)
        list += "127.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + (i < 257 ? "," : "");
    const uint16_t port = closed_port("127.0.0.1");
    vlk_listener_t s;
    EXPECT_EQ(FAIL, vlk_tcp_listen(&s, list.c_str(), port));
    // The text names the 257th entry, the first one beyond the limit. The 256 sockets opened
    // before it must be closed again.
    EXPECT_EQ("not enough space for socket [[127.0.1.1]:" + std::to_string(port) + "]",
              std::string(vlk_socket_error_text()));
    EXPECT_EQ(0u, s.listen_sockets.size());
}

TEST(Accept, WithoutListeningSocketsFailsAtOnce)
{
    vlk_listener_t s;
    vlk_connection_t c;
    // With nothing to wait for, the call must fail instead of blocking forever.
    EXPECT_EQ(FAIL, vlk_socket_accept(&s, &c));
    EXPECT_TRUE(starts_with(vlk_socket_error_text(), "select() failed: [0x")) << vlk_socket_error_text();
}

// Listener threads share the listening sockets of one listener; each accepted connection is
// its own, and closing it leaves the listener open.
TEST(Accept, ConnectionsComeAndGoListenerStays)
{
    vlk_listener_t owner;
    const uint16_t port = listen_on_free_port(&owner, "127.0.0.1");
    ASSERT_NE(0, port);
    {
        vlk_connection_t accepted;
        vlk_connection_t client;
        ASSERT_EQ(SUCCEED, vlk_socket_connect(&client, nullptr, "127.0.0.1", port, vlk_deadline_after(5)));
        ASSERT_EQ(SUCCEED, vlk_socket_accept(&owner, &accepted));
        vlk_socket_close(&accepted);
    }
    vlk_connection_t client;
    ASSERT_EQ(SUCCEED, vlk_socket_connect(&client, nullptr, "127.0.0.1", port, vlk_deadline_after(5)))
        << vlk_socket_error_text();
    vlk_connection_t accepted;
    ASSERT_EQ(SUCCEED, vlk_socket_accept(&owner, &accepted));
    vlk_listener_close(&owner);
    EXPECT_EQ(0u, owner.listen_sockets.size());
    // Once the listener is closed a new connection is refused, although a connection accepted
    // earlier is still held.
    EXPECT_EQ(FAIL, vlk_socket_connect(&client, nullptr, "127.0.0.1", port, vlk_deadline_after(5)));
}

// A stop wakes every listener thread out of its accept, on the owner and on the copies, and
// from then on no accept takes a connection.
TEST(Accept, WakingTheListenersEndsEveryWaitAndEveryLaterAccept)
{
    vlk_listener_t owner;
    const uint16_t port = listen_on_free_port(&owner, "127.0.0.1");
    ASSERT_NE(0, port);
    constexpr int WAITERS = 3;
    // Starting from SUCCEED makes a waiter that stored no result fail the check below.
    std::vector<int> results(WAITERS, SUCCEED);
    std::vector<std::string> texts(WAITERS);
    std::vector<std::thread> waiters;
    for (int i = 0; i < WAITERS; i++) {
        // Each thread writes just its own elements of vectors that are not resized, so no lock is
        // needed. The error text belongs to the thread that failed and has to be copied before
        // that thread ends.
        waiters.emplace_back([&owner, &results, &texts, i] {
            vlk_connection_t accepted;
            results[i] = vlk_socket_accept(&owner, &accepted);
            texts[i] = vlk_socket_error_text();
        });
    }
    // Let them block in their waits first (a late one fails at once all the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto woken = std::chrono::steady_clock::now();
    vlk_socket_wake_listeners(&owner);
    // The results may be read only after the joins. A waiter that was not woken would keep the
    // test hanging here.
    for (std::thread& t : waiters)
        t.join();
    EXPECT_LT(seconds_since(woken), 10.0);
    for (int i = 0; i < WAITERS; i++) {
        EXPECT_EQ(FAIL, results[i]);
        EXPECT_EQ("accept() interrupted: the listening sockets were woken up to stop", texts[i]);
    }

    // A connection that arrives after the wake is left to the backlog.
    vlk_connection_t client;
    // The wake leaves the listening sockets open, so the system still completes the connection.
    // The accept below must fail all the same: the wake is a lasting state, not a single event.
    ASSERT_EQ(SUCCEED, vlk_socket_connect(&client, nullptr, "127.0.0.1", port, vlk_deadline_after(5)));
    vlk_connection_t accepted;
    EXPECT_EQ(FAIL, vlk_socket_accept(&owner, &accepted));
    EXPECT_FALSE(accepted.accepted);
}

TEST(ErrorText, PerThreadAndBounded)
{
    vlk_socket_set_error("main thread");
    std::string other;
    // A new thread starts with an empty text, which is why the result begins with "|". The
    // 400-character name then makes a message longer than the limit.
    std::thread([&other]() {
        other = vlk_socket_error_text();
        vlk_listener_t s;
        vlk_tcp_listen(&s, std::string(400, 'h').c_str(), 10050);
        other += '|';
        other += vlk_socket_error_text();
    }).join();
    EXPECT_STREQ("main thread", vlk_socket_error_text());
    ASSERT_TRUE(starts_with(other, "|cannot resolve address [[hhhh"));
    // One character for the "|", then a text cut to exactly MAX_SOCKET_ERROR_LEN.
    EXPECT_EQ(1 + MAX_SOCKET_ERROR_LEN, other.size());
}

} // namespace
