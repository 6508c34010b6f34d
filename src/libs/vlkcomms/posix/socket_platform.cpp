#include "vlkcomms/socket_platform.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <utility>

#include "vlkcommon/result_codes.h"

// The raw bytes are handed to the system as a sockaddr, so they must have room for the largest
// address it can return.
static_assert(sizeof(sockaddr_storage) <= sizeof(vlk_sockaddr_t::raw));
static_assert(VLK_AF_INET == AF_INET && VLK_AF_INET6 == AF_INET6 && AF_UNSPEC == 0);
static_assert(offsetof(sockaddr, sa_family) == SOCKADDR_FAMILY_OFFSET &&
              sizeof(sockaddr::sa_family) == SOCKADDR_FAMILY_SIZE);
static_assert(offsetof(sockaddr_in, sin_addr) == SOCKADDR_IN_ADDR_OFFSET);
static_assert(offsetof(sockaddr_in6, sin6_addr) == SOCKADDR_IN6_ADDR_OFFSET);

namespace {

// Leaves errno as the failed call set it, so the caller can still ask for the cause.
int result_of(int rc)
{
    return rc == 0 ? SUCCEED : FAIL;
}

const sockaddr* system_address(const vlk_sockaddr_t* address)
{
    return reinterpret_cast<const sockaddr*>(address->raw);
}

} // namespace

int vlk_socket_last_error()
{
    return errno;
}

int vlk_sock_startup(int* error)
{
    *error = 0;
    return SUCCEED;
}

// A non-zero return is a getaddrinfo code for vlk_sock_resolve_error_text, not an errno value. On
// failure the caller's vector is left as it was and there is no list to free.
int vlk_sock_resolve(const char* host, const char* service, unsigned flags, std::vector<vlk_sockaddr_t>* addresses)
{
    addrinfo hints = vlk_resolve_hints<addrinfo>(flags, SOCK_STREAM, AI_PASSIVE, AI_NUMERICHOST);

    addrinfo* list = nullptr;
    // Always empty hints, never null: glibc reads null hints as AI_ADDRCONFIG, which costs a
    // netlink query under a process-wide lock on every call (every passive connection).
    const int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0)
        return rc;
    vlk_sockaddr_take_list(list, addresses);
    freeaddrinfo(list);
    return 0;
}

const char* vlk_sock_resolve_error_text(int code)
{
    return gai_strerror(code);
}

vlk_sock_handle_t vlk_sock_create(const vlk_sockaddr_t* address)
{
    // SOCK_CLOEXEC keeps the descriptor out of programs started later with exec, which would
    // otherwise hold the connection or port open.
    return ::socket(system_address(address)->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

void vlk_sock_close(vlk_sock_handle_t handle)
{
    if (handle != VLK_INVALID_SOCKET)
        ::close(handle);
}

void vlk_sock_shutdown(vlk_sock_handle_t handle)
{
    ::shutdown(handle, SHUT_RDWR);
}

int vlk_sock_set_reuse(vlk_sock_handle_t handle, const char** option_name)
{
    // Lets the agent listen again at once after a restart, while old connections linger.
    *option_name = "SO_REUSEADDR";
    const int on = 1;
    return result_of(setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)));
}

int vlk_sock_set_v6only(vlk_sock_handle_t handle)
{
    // Keeps an IPv6 socket from taking IPv4 traffic too, so that an IPv4 socket can be bound to
    // the same port beside it.
    const int on = 1;
    return result_of(setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)));
}

int vlk_sock_bind(vlk_sock_handle_t handle, const vlk_sockaddr_t* address)
{
    return result_of(::bind(handle, system_address(address), static_cast<socklen_t>(address->raw_length)));
}

int vlk_sock_listen(vlk_sock_handle_t handle)
{
    // Non-blocking, so that a listener that loses the race for a connection goes back to
    // waiting on every address instead of blocking in accept on one of them.
    const int flags = ::fcntl(handle, F_GETFL, 0);
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0)
        return FAIL;
    return result_of(::listen(handle, SOMAXCONN));
}

// SUCCEED with *pending false means connected; with *pending true the caller waits for writability
// and then asks vlk_sock_connect_result. The socket stays non-blocking in every case until
// vlk_sock_set_blocking.
int vlk_sock_connect_start(vlk_sock_handle_t handle, const vlk_sockaddr_t* address, bool* pending)
{
    *pending = false;
    const int flags = ::fcntl(handle, F_GETFL, 0);
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0)
        return FAIL;
    if (::connect(handle, system_address(address), static_cast<socklen_t>(address->raw_length)) == 0)
        return SUCCEED;
    // A signal does not stop a non-blocking connect: it goes on as if it were pending.
    if (errno == EINPROGRESS || errno == EINTR) {
        *pending = true;
        return SUCCEED;
    }
    return FAIL;
}

int vlk_sock_connect_result(vlk_sock_handle_t handle)
{
    int error = 0;
    socklen_t length = sizeof(error);
    // Reading SO_ERROR also clears it, so the outcome can be fetched only once. It is zero while
    // the connect is still under way, hence the wait beforehand.
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return FAIL;
    if (error == 0)
        return SUCCEED;
    // Moves the connect's error to where vlk_socket_last_error looks for it.
    errno = error;
    return FAIL;
}

int vlk_sock_set_blocking(vlk_sock_handle_t handle)
{
    const int flags = ::fcntl(handle, F_GETFL, 0);
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return FAIL;
    return SUCCEED;
}

// poll rather than select: descriptors above FD_SETSIZE must not overrun an fd_set.
int vlk_sock_wait_readable(const vlk_sock_handle_t* handles, int count, int* ready)
{
    pollfd fds[MAX_WAIT_HANDLES];
    // Checked before the array is filled, which holds MAX_WAIT_HANDLES entries. A count of zero
    // would otherwise wait forever, since the poll below has no time limit.
    if (count <= 0 || count > MAX_WAIT_HANDLES) {
        errno = EINVAL;
        return FAIL;
    }
    for (int i = 0; i < count; i++)
        fds[i] = pollfd{handles[i], POLLIN, 0};
    for (;;) {
        const int rc = ::poll(fds, static_cast<nfds_t>(count), -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return FAIL;
        // The lowest ready index wins: with handles 1 and 2 of three ready, *ready becomes 1. The
        // order of the array is therefore a priority.
        for (int i = 0; i < count; i++) {
            // An error or hang-up on a listening socket is reported by accept.
            if (fds[i].revents != 0) {
                *ready = i;
                return SUCCEED;
            }
        }
    }
}

vlk_sock_handle_t vlk_sock_accept(vlk_sock_handle_t listener, vlk_sockaddr_t* peer)
{
    for (;;) {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        const int handle =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (handle < 0 && errno == EINTR)
            continue;
        if (handle >= 0)
            vlk_sockaddr_take(&address, length, peer);
        return handle;
    }
}

// Reads errno, so it must be called directly after the failed vlk_sock_accept, before another call
// can change it.
bool vlk_sock_accept_would_block()
{
    // ECONNABORTED: the peer gave up between the wake-up and accept; wait for the next one.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED;
}

// Returns TIMEOUT_ERROR when the time runs out and FAIL when poll itself fails; negative
// milliseconds wait without limit. poll also reports errors and hang-ups nobody asked for, so
// SUCCEED only means that the next send or receive will not wait, not that it will work.
int vlk_sock_wait(vlk_sock_handle_t handle, unsigned wait_for, int milliseconds)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
    short events = 0;
    if ((wait_for & WAIT_READABLE) != 0)
        events |= POLLIN;
    if ((wait_for & WAIT_WRITABLE) != 0)
        events |= POLLOUT;
    pollfd fd{handle, events, 0};
    int left = milliseconds;
    for (;;) {
        const int rc = ::poll(&fd, 1, left);
        if (rc > 0)
            return SUCCEED;
        if (rc == 0)
            return TIMEOUT_ERROR;
        if (errno != EINTR)
            return FAIL;
        // A signal does not lengthen the wait.
        if (milliseconds >= 0) {
            // Rounded up so the wait never ends early: of 5000 ms, a signal after 1200.4 ms leaves
            // 3799.6, polled as 3800. Past the deadline it becomes 0, one last look, because a
            // negative value would make poll wait forever.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            left = ms > 0 ? static_cast<int>(ms < INT_MAX ? ms : INT_MAX) : 0;
        }
    }
}

long long vlk_sock_send(vlk_sock_handle_t handle, const void* data, size_t size)
{
    for (;;) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a
        // SIGPIPE, which by default ends the process. The count returned can be smaller than size.
        const ssize_t n = ::send(handle, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

long long vlk_sock_send_some(vlk_sock_handle_t handle, const void* data, size_t size)
{
    for (;;) {
        // MSG_DONTWAIT makes this one call non-blocking while the socket itself stays as it is. A
        // full send buffer is returned as 0, so the caller can tell "wait and try again" from a
        // real error.
        const ssize_t n = ::send(handle, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return n;
    }
}

long long vlk_sock_recv(vlk_sock_handle_t handle, void* buffer, size_t size)
{
    for (;;) {
        // Returns 0 once the peer has closed its side, and -1 with EAGAIN when the socket's
        // receive time-out expires.
        const ssize_t n = ::recv(handle, buffer, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

int vlk_sock_peer_address(vlk_sock_handle_t handle, vlk_sockaddr_t* address)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return FAIL;
    vlk_sockaddr_take(&peer, length, address);
    return SUCCEED;
}

int vlk_sock_numeric_host(const vlk_sockaddr_t* address, char* buffer, size_t size)
{
    // NI_NUMERICHOST formats the address itself, without a name lookup that could block; a buffer
    // too small for the text gives FAIL.
    return getnameinfo(system_address(address), static_cast<socklen_t>(address->raw_length), buffer,
                       static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST) == 0
               ? SUCCEED
               : FAIL;
}

vlk_sock_handle_t vlk_sock_wake_open()
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    const std::pair<sockaddr*, socklen_t> loopbacks[] = {{reinterpret_cast<sockaddr*>(&v4), sizeof(v4)},
                                                         {reinterpret_cast<sockaddr*>(&v6), sizeof(v6)}};
    // IPv4 loopback is tried first and IPv6 second, so a host with only one of them still gets a
    // wake socket.
    for (const auto& [address, length] : loopbacks) {
        const int handle = ::socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (handle < 0)
            continue;
        sockaddr_storage own{};
        socklen_t own_length = sizeof(own);
        // The order matters: bind with port 0 lets the system pick a free port, getsockname learns
        // which, and connect then points the socket at that very address.
        if (::bind(handle, address, length) == 0 &&
            ::getsockname(handle, reinterpret_cast<sockaddr*>(&own), &own_length) == 0 &&
            ::connect(handle, reinterpret_cast<sockaddr*>(&own), own_length) == 0)
            return handle;
        ::close(handle);
    }
    return VLK_INVALID_SOCKET;
}

int vlk_sock_wake_send(vlk_sock_handle_t handle)
{
    // The value is irrelevant; only the arrival of a datagram makes the socket readable.
    const char byte = 1;
    return ::send(handle, &byte, 1, MSG_NOSIGNAL) == 1 ? SUCCEED : FAIL;
}

vlk_sock_handle_t vlk_sock_create_datagram(const vlk_sockaddr_t* address)
{
    return ::socket(system_address(address)->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

int vlk_sock_connect_datagram(vlk_sock_handle_t handle, const vlk_sockaddr_t* peer)
{
    const int flags = ::fcntl(handle, F_GETFL, 0);
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0)
        return FAIL;
    return result_of(::connect(handle, system_address(peer), static_cast<socklen_t>(peer->raw_length)));
}

bool vlk_sock_datagram_refused(vlk_sock_handle_t handle)
{
    int error = 0;
    socklen_t length = sizeof(error);
    return ::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == ECONNREFUSED;
}

bool vlk_sock_would_block()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

long long vlk_sock_send_to(vlk_sock_handle_t handle, const void* data, size_t size, const vlk_sockaddr_t* to)
{
    for (;;) {
        const ssize_t n = ::sendto(handle, data, size, MSG_NOSIGNAL, system_address(to),
                                   static_cast<socklen_t>(to->raw_length));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

long long vlk_sock_recv_from(vlk_sock_handle_t handle, void* buffer, size_t size, vlk_sockaddr_t* from)
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        const ssize_t n = ::recvfrom(handle, buffer, size, 0, reinterpret_cast<sockaddr*>(&peer), &length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n >= 0)
            vlk_sockaddr_take(&peer, length, from);
        return n;
    }
}
