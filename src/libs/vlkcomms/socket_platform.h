#pragma once

#include <cstddef>
#include <vector>

#include "vlkcomms/socket_types.h"
#include "vlkcommon/unique_handle.h"

// The system calls under the connection layer, one thin wrapper each; win32/ (Winsock 2) and
// posix/ (BSD sockets) implement them. Functions that return SUCCEED/FAIL leave the system's
// error code for vlk_socket_last_error(). Every socket they create is closed on exec and not
// inherited by child processes.

constexpr int VLK_FAMILY_OTHER = 0;
constexpr int VLK_FAMILY_IPV4 = 4;
constexpr int VLK_FAMILY_IPV6 = 6;

// One resolved or peer address: the system's own form for the calls, and the address bytes in
// network order for the comparisons of the peer check.
struct vlk_sockaddr_t {
    int family = VLK_FAMILY_OTHER; // VLK_FAMILY_IPV4, VLK_FAMILY_IPV6 or VLK_FAMILY_OTHER
    unsigned char ip[16] = {};     // 4 bytes for IPv4, 16 for IPv6
    alignas(8) unsigned char raw[128] = {};
    int raw_length = 0;
};

// Where the family and the address bytes sit in the system's sockaddr_in and sockaddr_in6.
// The layouts are the same on both platforms; each platform file checks them against its own
// headers, so that one portable function can take addresses apart.
constexpr size_t SOCKADDR_FAMILY_OFFSET = 0;
constexpr size_t SOCKADDR_FAMILY_SIZE = 2;
constexpr size_t SOCKADDR_IN_ADDR_OFFSET = 4;
constexpr size_t SOCKADDR_IN6_ADDR_OFFSET = 8;

// Fills `out` from a system address of `length` bytes (at most sizeof(out->raw)): the raw
// form for the calls, and the family and address bytes for the comparisons.
void vlk_sockaddr_take(const void* address, size_t length, vlk_sockaddr_t* out);

// Hints for vlk_sock_resolve. Without RESOLVE_STREAM every socket type is returned.
constexpr unsigned RESOLVE_PASSIVE = 1;
constexpr unsigned RESOLVE_NUMERIC_HOST = 2;
constexpr unsigned RESOLVE_STREAM = 4;

// The hints of vlk_sock_resolve in the system's addrinfo (or ADDRINFOW), given the system's
// values of SOCK_STREAM, AI_PASSIVE and AI_NUMERICHOST. Zero is AF_UNSPEC: any family.
template <typename Addrinfo>
Addrinfo vlk_resolve_hints(unsigned flags, int stream, int passive, int numeric_host)
{
    Addrinfo hints{};
    if ((flags & RESOLVE_STREAM) != 0)
        hints.ai_socktype = stream;
    if ((flags & RESOLVE_PASSIVE) != 0)
        hints.ai_flags |= passive;
    if ((flags & RESOLVE_NUMERIC_HOST) != 0)
        hints.ai_flags |= numeric_host;
    return hints;
}

// Appends the addresses of a getaddrinfo list, in the system's order; one too long for
// vlk_sockaddr_t is skipped.
template <typename Addrinfo>
void vlk_sockaddr_take_list(const Addrinfo* list, std::vector<vlk_sockaddr_t>* addresses)
{
    for (const Addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(vlk_sockaddr_t::raw))
            continue;
        vlk_sockaddr_t address;
        vlk_sockaddr_take(ai->ai_addr, ai->ai_addrlen, &address);
        addresses->push_back(address);
    }
}

// Starts the socket library (Winsock 2.2); SUCCEED or FAIL with the error code in *error.
int vlk_sock_startup(int* error);

// getaddrinfo for host (null: any/wildcard) and service (decimal port text, or null), any
// address family, flags 0 meaning no hints at all. The addresses keep the system's order.
// Returns 0 or getaddrinfo's error code.
int vlk_sock_resolve(const char* host, const char* service, unsigned flags, std::vector<vlk_sockaddr_t>* addresses);

// The system's message for an error code of vlk_sock_resolve.
const char* vlk_sock_resolve_error_text(int code);

// A blocking stream socket of the address's family; VLK_INVALID_SOCKET on failure.
vlk_sock_handle_t vlk_sock_create(const vlk_sockaddr_t* address);
void vlk_sock_close(vlk_sock_handle_t handle);
void vlk_sock_shutdown(vlk_sock_handle_t handle);

struct sock_traits {
    using value_type = vlk_sock_handle_t;
    static constexpr value_type empty() { return VLK_INVALID_SOCKET; }
    static bool is_valid(value_type v) { return v != VLK_INVALID_SOCKET; }
    static void close(value_type v) { vlk_sock_close(v); }
};

// An owned socket.
using unique_sock_t = unique_handle_t<sock_traits>;

// Options of a listening socket before bind: the address-reuse policy of the platform and
// IPv6 sockets limited to IPv6, so that the IPv4 and IPv6 wildcard addresses can be served
// side by side. *option_name names the reuse option (for the error text).
int vlk_sock_set_reuse(vlk_sock_handle_t handle, const char** option_name);
int vlk_sock_set_v6only(vlk_sock_handle_t handle);

int vlk_sock_bind(vlk_sock_handle_t handle, const vlk_sockaddr_t* address);
int vlk_sock_listen(vlk_sock_handle_t handle);
// Starts a connect on a socket made non-blocking for it: *pending is true when the connect
// goes on in the background (wait for WAIT_WRITABLE, then take vlk_sock_connect_result).
int vlk_sock_connect_start(vlk_sock_handle_t handle, const vlk_sockaddr_t* address, bool* pending);
// The outcome of a connect that was pending (SO_ERROR as the last error on FAIL).
int vlk_sock_connect_result(vlk_sock_handle_t handle);
// Makes the socket blocking again after the connect.
int vlk_sock_set_blocking(vlk_sock_handle_t handle);

// The listening sockets one accept waits on (at most 64) and the wake socket.
constexpr int MAX_WAIT_HANDLES = 65;

// Waits without time limit until one of the handles (at most MAX_WAIT_HANDLES) is readable;
// *ready is the index of the first readable one.
int vlk_sock_wait_readable(const vlk_sock_handle_t* handles, int count, int* ready);
// Takes a connection and its peer's address in the one call. The accepted socket does not
// block.
vlk_sock_handle_t vlk_sock_accept(vlk_sock_handle_t listener, vlk_sockaddr_t* peer);

// A non-blocking datagram socket bound to a free port of the loopback address (IPv4, else
// IPv6) and connected to itself, so that it receives only what it sends; VLK_INVALID_SOCKET
// when neither address can be used.
vlk_sock_handle_t vlk_sock_wake_open();
// Sends it one datagram: from then on it stays readable until it is read or closed.
int vlk_sock_wake_send(vlk_sock_handle_t handle);
// After a failed accept: true when there was no connection to take after all (another
// listener took it, or the peer gave up), so the caller waits again.
bool vlk_sock_accept_would_block();

constexpr unsigned WAIT_READABLE = 1;
constexpr unsigned WAIT_WRITABLE = 2;

// Waits until the connected socket is readable or writable (an error or a hang-up counts as
// ready: the next call reports it), at most `milliseconds` (negative: without limit).
// SUCCEED, TIMEOUT_ERROR when the time ran out, or FAIL.
int vlk_sock_wait(vlk_sock_handle_t handle, unsigned wait_for, int milliseconds);

// One send or recv call: the number of bytes moved, 0 from recv at the end of the stream,
// -1 on failure. Sending never raises SIGPIPE. vlk_sock_send blocks until the socket takes
// some of the data; vlk_sock_send_some never waits and returns 0 when there is no room now.
long long vlk_sock_send(vlk_sock_handle_t handle, const void* data, size_t size);
long long vlk_sock_send_some(vlk_sock_handle_t handle, const void* data, size_t size);
long long vlk_sock_recv(vlk_sock_handle_t handle, void* buffer, size_t size);

int vlk_sock_peer_address(vlk_sock_handle_t handle, vlk_sockaddr_t* address);

// The address as numeric text (getnameinfo with NI_NUMERICHOST).
int vlk_sock_numeric_host(const vlk_sockaddr_t* address, char* buffer, size_t size);

// Datagrams, for the checks that speak UDP. A datagram socket of the address's family;
// VLK_INVALID_SOCKET on failure.
vlk_sock_handle_t vlk_sock_create_datagram(const vlk_sockaddr_t* address);
// Fixes the one peer of a datagram socket and makes it non-blocking: from then on vlk_sock_send
// and vlk_sock_recv move its datagrams, others are not taken, and a refused port (an ICMP port
// unreachable) is reported at once instead of leaving the receive to wait out its limit.
int vlk_sock_connect_datagram(vlk_sock_handle_t handle, const vlk_sockaddr_t* peer);
// True when the connected datagram socket's peer refused a datagram (the pending error, which
// this takes).
bool vlk_sock_datagram_refused(vlk_sock_handle_t handle);
// After a failed vlk_sock_recv or vlk_sock_send on a non-blocking socket: true when there was
// nothing to read or no room to write now.
bool vlk_sock_would_block();
// One datagram to the address: the bytes sent, or -1.
long long vlk_sock_send_to(vlk_sock_handle_t handle, const void* data, size_t size, const vlk_sockaddr_t* to);
// One datagram (cut to size) and the address it came from: the bytes taken, or -1.
long long vlk_sock_recv_from(vlk_sock_handle_t handle, void* buffer, size_t size, vlk_sockaddr_t* from);
// True when both are the same IPv4 or IPv6 address and port.
bool vlk_sockaddr_same_endpoint(const vlk_sockaddr_t* a, const vlk_sockaddr_t* b);
