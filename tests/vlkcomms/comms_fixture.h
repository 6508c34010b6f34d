#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "vlkcomms/comms.h"
#include "vlkcomms/socket_platform.h"
#include "vlkcommon/result_codes.h"

// Loopback helpers shared by the connection-layer tests.

// The number of listening sockets that `addresses` asks for: one per entry of the list, or one
// per IP wildcard address of the system when no list is given.
inline int listen_sockets_wanted(const char* addresses, uint16_t port)
{
    int wanted = 0;
    if (addresses == nullptr) {
        std::vector<vlk_sockaddr_t> wildcards;
        if (vlk_sock_resolve(nullptr, std::to_string(port).c_str(),
                             RESOLVE_PASSIVE | RESOLVE_NUMERIC_HOST | RESOLVE_STREAM, &wildcards) == 0) {
            for (const vlk_sockaddr_t& a : wildcards)
                wanted += a.family == VLK_FAMILY_IPV4 || a.family == VLK_FAMILY_IPV6;
        }
        return wanted;
    }
    const std::string list(addresses);
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const size_t end = comma == std::string::npos ? list.size() : comma;
        wanted += end > start;
        if (comma == std::string::npos)
            return wanted;
        start = comma + 1;
    }
}

// Listens on `addresses` at a free high port (random, retried) and returns it; 0 on failure.
// Listening passes over an address whose port is in use, and a random port can be one that
// another program holds on one of the addresses only (a client's ephemeral port on 127.0.0.1,
// say): such a port is given up and another one tried, so that every address listens.
inline uint16_t listen_on_free_port(vlk_listener_t* listener, const char* addresses)
{
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ports(20000, 60000);
    for (int attempt = 0; attempt < 100; attempt++) {
        const auto port = static_cast<uint16_t>(ports(random));
        if (vlk_tcp_listen(listener, addresses, port) != SUCCEED)
            continue;
        if (static_cast<int>(listener->listen_sockets.size()) == listen_sockets_wanted(addresses, port))
            return port;
        vlk_listener_close(listener);
    }
    ADD_FAILURE() << "no free port: " << vlk_socket_error_text();
    return 0;
}

// Whether this machine can listen on the IPv6 loopback address: a kernel without IPv6, or with
// it disabled, has no ::1. Tests that need it skip with this reason.
inline bool ipv6_loopback_available()
{
    static const bool available = [] {
        vlk_socket_startup();
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> ports(20000, 60000);
        for (int attempt = 0; attempt < 20; attempt++) {
            vlk_listener_t listener;
            if (vlk_tcp_listen(&listener, "::1", static_cast<uint16_t>(ports(random))) == SUCCEED) {
                vlk_listener_close(&listener);
                return true;
            }
        }
        return false;
    }();
    return available;
}

inline constexpr const char* NO_IPV6_LOOPBACK = "no IPv6 loopback address (::1) on this machine";

// A port on which nothing listens (free a moment ago).
inline uint16_t closed_port(const char* address)
{
    vlk_listener_t listener;
    const uint16_t port = listen_on_free_port(&listener, address);
    vlk_listener_close(&listener);
    return port;
}

// A client connected to `address`, the listener and the accepted end of it.
struct connected_pair_t {
    vlk_listener_t listener;
    vlk_connection_t server;
    vlk_connection_t client;
    uint16_t port = 0;
};

inline bool connect_pair(connected_pair_t* pair, const char* address)
{
    pair->port = listen_on_free_port(&pair->listener, address);
    if (pair->port == 0)
        return false;
    if (vlk_socket_connect(&pair->client, nullptr, address, pair->port, vlk_deadline_after(10)) != SUCCEED) {
        ADD_FAILURE() << vlk_socket_error_text();
        return false;
    }
    if (vlk_socket_accept(&pair->listener, &pair->server) != SUCCEED) {
        ADD_FAILURE() << vlk_socket_error_text();
        return false;
    }
    return true;
}

// Writes raw bytes (also NULs) on the socket.
inline bool send_raw(vlk_sock_handle_t handle, const std::string& bytes)
{
    size_t offset = 0;
    while (offset < bytes.size()) {
        const long long n = vlk_sock_send(handle, bytes.data() + offset, bytes.size() - offset);
        if (n <= 0)
            return false;
        offset += static_cast<size_t>(n);
    }
    return true;
}

// The 8 length bytes of a framed header, little-endian.
inline std::string length_bytes(uint64_t length)
{
    std::string bytes;
    for (int i = 0; i < 8; i++)
        bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    return bytes;
}

inline std::string framed(const std::string& payload)
{
    return std::string("VLKD\x01", 5) + length_bytes(payload.size()) + payload;
}

inline double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The first address vlk_sock_resolve gives for a numeric or named host.
inline vlk_sockaddr_t address_of(const char* host, unsigned flags = RESOLVE_NUMERIC_HOST)
{
    vlk_socket_startup();
    std::vector<vlk_sockaddr_t> addresses;
    EXPECT_EQ(0, vlk_sock_resolve(host, nullptr, flags, &addresses)) << host;
    return addresses.empty() ? vlk_sockaddr_t{} : addresses.front();
}
