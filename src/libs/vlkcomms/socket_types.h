#pragma once

// The socket handle type, the few error codes the portable socket code tests for and the two
// address family numbers. This is the one portable header that differs by platform; the
// numbers are Winsock's and the C library's own (the win32 and posix sources check that they
// agree).

#ifdef _WIN32
#include <cstdint>

using vlk_sock_handle_t = std::uintptr_t; // SOCKET
constexpr vlk_sock_handle_t VLK_INVALID_SOCKET = ~static_cast<vlk_sock_handle_t>(0);

constexpr int VLK_SOCK_EINVAL = 10022;       // WSAEINVAL
constexpr int VLK_SOCK_EAFNOSUPPORT = 10047; // WSAEAFNOSUPPORT
constexpr int VLK_SOCK_EADDRINUSE = 10048;   // WSAEADDRINUSE
constexpr int VLK_SOCK_ETIMEDOUT = 10060;    // WSAETIMEDOUT

constexpr int VLK_AF_INET = 2;   // AF_INET
constexpr int VLK_AF_INET6 = 23; // AF_INET6
#else
#include <cerrno>

using vlk_sock_handle_t = int;
constexpr vlk_sock_handle_t VLK_INVALID_SOCKET = -1;

constexpr int VLK_SOCK_EINVAL = EINVAL;
constexpr int VLK_SOCK_EAFNOSUPPORT = EAFNOSUPPORT;
constexpr int VLK_SOCK_EADDRINUSE = EADDRINUSE;
constexpr int VLK_SOCK_ETIMEDOUT = ETIMEDOUT;

constexpr int VLK_AF_INET = 2;   // AF_INET
constexpr int VLK_AF_INET6 = 10; // AF_INET6
#endif

// The error code of the calling thread's last failed socket call (WSAGetLastError or errno).
int vlk_socket_last_error();
