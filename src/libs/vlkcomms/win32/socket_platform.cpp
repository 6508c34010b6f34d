// Room in an fd_set for every handle one accept waits on (MAX_WAIT_HANDLES); Winsock reads
// FD_SETSIZE when its header is first included.
#define FD_SETSIZE 65

#include "vlkcomms/socket_platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/win32/wide.h"
#include "vlklog/error_text.h"

// The portable headers spell these types and numbers out without including Winsock, so a mismatch
// has to stop the build here.
static_assert(std::is_same_v<vlk_sock_handle_t, SOCKET>);
static_assert(VLK_INVALID_SOCKET == INVALID_SOCKET);
static_assert(VLK_SOCK_EINVAL == WSAEINVAL);
static_assert(VLK_SOCK_EAFNOSUPPORT == WSAEAFNOSUPPORT);
static_assert(VLK_SOCK_EADDRINUSE == WSAEADDRINUSE);
static_assert(VLK_SOCK_ETIMEDOUT == WSAETIMEDOUT);
// The largest address Winsock can return fits into raw, so vlk_sockaddr_take never cuts one taken
// from a SOCKADDR_STORAGE.
static_assert(sizeof(SOCKADDR_STORAGE) <= sizeof(vlk_sockaddr_t::raw));
static_assert(VLK_AF_INET == AF_INET && VLK_AF_INET6 == AF_INET6 && AF_UNSPEC == 0);
static_assert(offsetof(sockaddr, sa_family) == SOCKADDR_FAMILY_OFFSET &&
              sizeof(sockaddr::sa_family) == SOCKADDR_FAMILY_SIZE);
static_assert(offsetof(sockaddr_in, sin_addr) == SOCKADDR_IN_ADDR_OFFSET);
static_assert(offsetof(sockaddr_in6, sin6_addr) == SOCKADDR_IN6_ADDR_OFFSET);
// Winsock's FD_SET silently drops a handle once the set is full, and a dropped listener would
// never be waited on.
static_assert(FD_SETSIZE >= MAX_WAIT_HANDLES);

namespace {

// For Winsock calls that return 0 on success. The error code stays with the thread, where
// vlk_socket_last_error() finds it.
int result_of(int rc)
{
    return rc == 0 ? SUCCEED : FAIL;
}

const sockaddr* system_address(const vlk_sockaddr_t* address)
{
    return reinterpret_cast<const sockaddr*>(address->raw);
}

// A child process must never hold a socket of the agent: it would keep the port or the
// connection open after the agent closed it.
void make_private(SOCKET handle)
{
    // The creating calls already ask for no inheritance, but accept has no such flag, so an
    // accepted socket depends on this call.
    SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

// Winsock takes lengths as int. A 3 GB request becomes one of INT_MAX bytes, so callers must go by
// the returned count and not assume that everything was moved.
int clamp_size(size_t size)
{
    return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

} // namespace

int vlk_socket_last_error()
{
    return WSAGetLastError();
}

int vlk_sock_startup(int* error)
{
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on until it has
    // succeeded. It has to run before the other socket calls here.
    WSADATA data;
    *error = WSAStartup(MAKEWORD(2, 2), &data);
    return *error == 0 ? SUCCEED : FAIL;
}

int vlk_sock_resolve(const char* host, const char* service, unsigned flags, std::vector<vlk_sockaddr_t>* addresses)
{
    ADDRINFOW hints = vlk_resolve_hints<ADDRINFOW>(flags, SOCK_STREAM, AI_PASSIVE, AI_NUMERICHOST);

    // Host names are UTF-8 inside the agent.
    const std::wstring wide_host = host != nullptr ? to_wide(host) : std::wstring();
    // Both wide strings are named locals because GetAddrInfoW gets pointers into them. A null
    // argument is passed on as null and not as an empty string, since null is what means "any
    // host" or "no port".
    const std::wstring wide_service = service != nullptr ? to_wide(service) : std::wstring();
    ADDRINFOW* list = nullptr;
    const int rc = GetAddrInfoW(host != nullptr ? wide_host.c_str() : nullptr,
                                service != nullptr ? wide_service.c_str() : nullptr, flags == 0 ? nullptr : &hints,
                                &list);
    if (rc != 0)
        return rc;
    // The entries are copied, so the system's list can be freed right after. They are added behind
    // whatever the vector already holds, and on an error the vector is left untouched.
    vlk_sockaddr_take_list(list, addresses);
    FreeAddrInfoW(list);
    return 0;
}

// getaddrinfo's codes are Winsock error codes: the system's message without the code prefix
// (the caller shows the code itself).
const char* vlk_sock_resolve_error_text(int code)
{
    const char* text = system_error_text(static_cast<unsigned long>(code));
    // Cuts behind the first "] ": a text of the form "[11001] No such host" gives "No such host".
    // The result points into the same text, and a text without a prefix is returned whole.
    const char* message = std::strstr(text, "] ");
    return message != nullptr ? message + 2 : text;
}

vlk_sock_handle_t vlk_sock_create(const vlk_sockaddr_t* address)
{
    const SOCKET handle = WSASocketW(system_address(address)->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle != INVALID_SOCKET)
        make_private(handle);
    return handle;
}

void vlk_sock_close(vlk_sock_handle_t handle)
{
    if (handle != INVALID_SOCKET)
        closesocket(handle);
}

void vlk_sock_shutdown(vlk_sock_handle_t handle)
{
    // Ends both directions but keeps the handle, which still has to be closed with vlk_sock_close.
    shutdown(handle, SD_BOTH);
}

int vlk_sock_set_reuse(vlk_sock_handle_t handle, const char** option_name)
{
    // SO_REUSEADDR would let another process bind the agent's port over it; the exclusive
    // option keeps the port ours.
    *option_name = "SO_EXCLUSIVEADDRUSE";
    const BOOL on = TRUE;
    return result_of(setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                                sizeof(on)));
}

int vlk_sock_set_v6only(vlk_sock_handle_t handle)
{
    const DWORD on = 1;
    return result_of(setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof(on)));
}

int vlk_sock_bind(vlk_sock_handle_t handle, const vlk_sockaddr_t* address)
{
    return result_of(bind(handle, system_address(address), address->raw_length));
}

int vlk_sock_listen(vlk_sock_handle_t handle)
{
    // Non-blocking, so that a listener that loses the race for a connection goes back to
    // waiting on every address instead of blocking in accept on one of them.
    u_long nonblocking = 1;
    if (ioctlsocket(handle, FIONBIO, &nonblocking) == SOCKET_ERROR)
        return FAIL;
    return result_of(listen(handle, SOMAXCONN));
}

int vlk_sock_connect_start(vlk_sock_handle_t handle, const vlk_sockaddr_t* address, bool* pending)
{
    *pending = false;
    u_long nonblocking = 1;
    if (ioctlsocket(handle, FIONBIO, &nonblocking) == SOCKET_ERROR)
        return FAIL;
    // A connect can finish at once, in which case *pending stays false and there is nothing to
    // wait for. In every outcome the socket stays non-blocking until vlk_sock_set_blocking is
    // called.
    if (connect(handle, system_address(address), address->raw_length) == 0)
        return SUCCEED;
    // On a non-blocking socket this code means that the connect is under way, not that it failed.
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
        *pending = true;
        return SUCCEED;
    }
    return FAIL;
}

// A failed connect shows in select's exception set; SO_ERROR says why.
int vlk_sock_connect_result(vlk_sock_handle_t handle)
{
    int error = 0;
    int length = sizeof(error);
    if (getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == SOCKET_ERROR)
        return FAIL;
    if (error == 0)
        return SUCCEED;
    // getsockopt itself succeeded, so the reason for the failed connect is only in the option
    // value. It is stored as the last error because callers look for it there.
    WSASetLastError(error);
    return FAIL;
}

int vlk_sock_set_blocking(vlk_sock_handle_t handle)
{
    u_long blocking = 0;
    return result_of(ioctlsocket(handle, FIONBIO, &blocking));
}

int vlk_sock_wait_readable(const vlk_sock_handle_t* handles, int count, int* ready)
{
    // Checked before the set is filled: more handles than FD_SETSIZE would not fit, and Winsock's
    // select refuses an empty set.
    if (count <= 0 || count > FD_SETSIZE) {
        WSASetLastError(WSAEINVAL);
        return FAIL;
    }
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < count; i++)
        FD_SET(handles[i], &readable);
    // Winsock ignores the first argument, and the null timeout waits without limit.
    if (select(0, &readable, nullptr, nullptr, nullptr) == SOCKET_ERROR)
        return FAIL;
    // The lowest index wins. If handles 0 and 2 are both readable, *ready is 0, and handle 2 is
    // still readable at the next call, so the order of the array sets the priority.
    for (int i = 0; i < count; i++) {
        if (FD_ISSET(handles[i], &readable)) {
            *ready = i;
            return SUCCEED;
        }
    }
    // select reported success but none of the handles is marked. An error code is set so that FAIL
    // does not come with a stale one.
    WSASetLastError(WSAEINVAL);
    return FAIL;
}

// The accepted socket keeps the listener's non-blocking mode.
vlk_sock_handle_t vlk_sock_accept(vlk_sock_handle_t listener, vlk_sockaddr_t* peer)
{
    SOCKADDR_STORAGE address{};
    int length = sizeof(address);
    const SOCKET handle = accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
    if (handle != INVALID_SOCKET) {
        make_private(handle);
        // The peer is filled only when a connection was taken; after a failed accept *peer is
        // unchanged.
        vlk_sockaddr_take(&address, static_cast<size_t>(length), peer);
    }
    return handle;
}

bool vlk_sock_accept_would_block()
{
    const int error = WSAGetLastError();
    // WSAECONNRESET means that the peer dropped its connection before it was accepted. That
    // concerns this one connection, so the listener can go on waiting.
    return error == WSAEWOULDBLOCK || error == WSAECONNRESET;
}

int vlk_sock_wait(vlk_sock_handle_t handle, unsigned wait_for, int milliseconds)
{
    fd_set wanted;
    // Winsock reports a failed connect in the exception set and not as writable. Without this set,
    // waiting for a refused connect would run until the time limit.
    fd_set failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(handle, &wanted);
    FD_SET(handle, &failed);
    timeval limit{};
    // 1500 ms becomes 1 s and 500000 microseconds. For a negative time these values are not used,
    // because select then gets no limit at all.
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (milliseconds % 1000) * 1000;
    // One direction is watched per call, and WAIT_READABLE takes precedence if both bits are set.
    const bool reading = (wait_for & WAIT_READABLE) != 0;
    const int rc = select(0, reading ? &wanted : nullptr, reading ? nullptr : &wanted, &failed,
                          milliseconds < 0 ? nullptr : &limit);
    if (rc == SOCKET_ERROR)
        return FAIL;
    return rc == 0 ? TIMEOUT_ERROR : SUCCEED;
}

long long vlk_sock_send(vlk_sock_handle_t handle, const void* data, size_t size)
{
    // May take fewer bytes than asked for, so the caller sends the rest starting from the returned
    // count.
    const int n = send(handle, static_cast<const char*>(data), clamp_size(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// Winsock has no per-call "do not wait": the socket is non-blocking for this one send.
long long vlk_sock_send_some(vlk_sock_handle_t handle, const void* data, size_t size)
{
    u_long nonblocking = 1;
    if (ioctlsocket(handle, FIONBIO, &nonblocking) == SOCKET_ERROR)
        return -1;
    const int n = send(handle, static_cast<const char*>(data), clamp_size(size), 0);
    // Saved at once, because the ioctlsocket call below can overwrite the thread's last error. It
    // is meaningful only if send failed.
    const int error = WSAGetLastError();
    u_long blocking = 0;
    // The socket is blocking after this call, whatever mode it was in before.
    ioctlsocket(handle, FIONBIO, &blocking);
    if (n != SOCKET_ERROR)
        return n;
    if (error == WSAEWOULDBLOCK)
        return 0;
    // Puts the error of the send back for vlk_socket_last_error().
    WSASetLastError(error);
    return -1;
}

long long vlk_sock_recv(vlk_sock_handle_t handle, void* buffer, size_t size)
{
    const int n = recv(handle, static_cast<char*>(buffer), clamp_size(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int vlk_sock_peer_address(vlk_sock_handle_t handle, vlk_sockaddr_t* address)
{
    SOCKADDR_STORAGE peer{};
    int length = sizeof(peer);
    if (getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return FAIL;
    vlk_sockaddr_take(&peer, static_cast<size_t>(length), address);
    return SUCCEED;
}

int vlk_sock_numeric_host(const vlk_sockaddr_t* address, char* buffer, size_t size)
{
    // The service buffer is null, so the text holds the address without the port. NI_NUMERICHOST
    // also keeps this from doing a name lookup.
    return getnameinfo(system_address(address), address->raw_length, buffer, static_cast<DWORD>(size), nullptr, 0,
                       NI_NUMERICHOST) == 0
               ? SUCCEED
               : FAIL;
}

vlk_sock_handle_t vlk_sock_wake_open()
{
    // The port stays 0 in both addresses, which lets bind choose a free one.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    const std::pair<sockaddr*, int> loopbacks[] = {{reinterpret_cast<sockaddr*>(&v4), static_cast<int>(sizeof(v4))},
                                                   {reinterpret_cast<sockaddr*>(&v6), static_cast<int>(sizeof(v6))}};
    for (const auto& [address, length] : loopbacks) {
        const SOCKET handle = WSASocketW(address->sa_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                         WSA_FLAG_NO_HANDLE_INHERIT);
        if (handle == INVALID_SOCKET)
            continue;
        make_private(handle);
        SOCKADDR_STORAGE own{};
        int own_length = sizeof(own);
        u_long non_blocking = 1;
        // The order matters: bind picks the port, getsockname reads it back, and connect then
        // makes that same address the only accepted sender. Non-blocking mode comes last, and the
        // handle is returned only if all four steps worked.
        if (bind(handle, address, length) == 0 &&
            getsockname(handle, reinterpret_cast<sockaddr*>(&own), &own_length) == 0 &&
            connect(handle, reinterpret_cast<sockaddr*>(&own), own_length) == 0 &&
            ioctlsocket(handle, FIONBIO, &non_blocking) == 0)
            return handle;
        // Closes the half-prepared socket before the next address is tried, so a failed IPv4
        // attempt leaks nothing.
        closesocket(handle);
    }
    return INVALID_SOCKET;
}

int vlk_sock_wake_send(vlk_sock_handle_t handle)
{
    const char byte = 1;
    return send(handle, &byte, 1, 0) == 1 ? SUCCEED : FAIL;
}

vlk_sock_handle_t vlk_sock_create_datagram(const vlk_sockaddr_t* address)
{
    const SOCKET handle = WSASocketW(system_address(address)->sa_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle != INVALID_SOCKET)
        make_private(handle);
    return handle;
}

// A connected datagram socket is told of a refused port: the next recv fails with
// WSAECONNRESET on Windows; Wine only sets SO_ERROR and wakes no wait.
int vlk_sock_connect_datagram(vlk_sock_handle_t handle, const vlk_sockaddr_t* peer)
{
    u_long nonblocking = 1;
    if (ioctlsocket(handle, FIONBIO, &nonblocking) == SOCKET_ERROR)
        return FAIL;
    // Connecting a datagram socket only records the peer and exchanges no packets, so there is no
    // pending state to wait for, unlike in vlk_sock_connect_start.
    return result_of(connect(handle, system_address(peer), peer->raw_length));
}

bool vlk_sock_datagram_refused(vlk_sock_handle_t handle)
{
    int error = 0;
    int length = sizeof(error);
    // Reading SO_ERROR also clears it, so one refusal is reported as true once. Another pending
    // error is cleared too and gives false.
    return getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
           (error == WSAECONNREFUSED || error == WSAECONNRESET);
}

bool vlk_sock_would_block()
{
    // Has to be asked right after the failed call on the same thread, before another socket call
    // changes the last error.
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

long long vlk_sock_send_to(vlk_sock_handle_t handle, const void* data, size_t size, const vlk_sockaddr_t* to)
{
    const int n = sendto(handle, static_cast<const char*>(data), clamp_size(size), 0, system_address(to),
                         to->raw_length);
    return n == SOCKET_ERROR ? -1 : n;
}

long long vlk_sock_recv_from(vlk_sock_handle_t handle, void* buffer, size_t size, vlk_sockaddr_t* from)
{
    SOCKADDR_STORAGE peer{};
    int length = sizeof(peer);
    const int n = recvfrom(handle, static_cast<char*>(buffer), clamp_size(size), 0, reinterpret_cast<sockaddr*>(&peer),
                           &length);
    // A datagram larger than the buffer is cut, which Winsock reports as an error.
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) {
        vlk_sockaddr_take(&peer, static_cast<size_t>(length), from);
        // The buffer has been filled and the sender is known, so this counts as a success: a
        // 1500-byte datagram read into 512 bytes returns 512, and the rest of it is lost.
        return static_cast<long long>(size);
    }
    if (n == SOCKET_ERROR)
        return -1;
    // Reached with n equal to 0 as well, since an empty datagram is valid and does not mean the
    // end of a stream.
    vlk_sockaddr_take(&peer, static_cast<size_t>(length), from);
    return n;
}
