#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "../comms_fixture.h"
#include "vlkcomms/comms.h"
#include "vlkcommon/result_codes.h"

namespace {

bool not_inherited(vlk_sock_handle_t handle)
{
    DWORD flags = 0;
    // On failure flags would stay 0 and look like a handle that is not inherited, so the call's
    // own result has to be tested too.
    return GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) != 0 && (flags & HANDLE_FLAG_INHERIT) == 0;
}

// Commands the agent runs must not inherit its listening port or a connection.
TEST(WinSockets, NoSocketIsInherited)
{
    connected_pair_t pair;
    ASSERT_TRUE(connect_pair(&pair, "127.0.0.1"));
    EXPECT_TRUE(not_inherited(pair.listener.listen_sockets[0]));
    EXPECT_TRUE(not_inherited(pair.server.socket));
    EXPECT_TRUE(not_inherited(pair.client.socket));
}

// An IPv4 client reaching a dual-stack IPv6 socket shows up as ::ffff:127.0.0.1.
TEST(WinSockets, MappedPeerAdmittedByIpv4Entry)
{
    ASSERT_EQ(SUCCEED, vlk_socket_startup());
    const SOCKET fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd == INVALID_SOCKET)
        GTEST_SKIP() << "no IPv6 sockets on this machine";
    const DWORD off = 0;
    ASSERT_EQ(0, setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof(off)));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    ASSERT_EQ(1, inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr));
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address))) << WSAGetLastError();
    ASSERT_EQ(0, listen(fd, 5));
    int length = sizeof(address);
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));

    vlk_listener_t listener;
    listener.listen_sockets.push_back(fd);
    vlk_connection_t server;
    vlk_connection_t client;
    ASSERT_EQ(SUCCEED, vlk_socket_connect(&client, nullptr, "127.0.0.1", ntohs(address.sin6_port), vlk_deadline_after(5)))
        << vlk_socket_error_text();
    ASSERT_EQ(SUCCEED, vlk_socket_accept(&listener, &server)) << vlk_socket_error_text();
    EXPECT_EQ(SUCCEED, vlk_socket_check_peer(&server, "::1,127.0.0.1")) << vlk_socket_error_text();
    EXPECT_EQ(FAIL, vlk_socket_check_peer(&server, "::1"));
    EXPECT_STREQ("Connection from [::ffff:127.0.0.1] rejected. Allowed server is [::1].", vlk_socket_error_text());
}

} // namespace
