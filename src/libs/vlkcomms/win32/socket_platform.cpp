// Room in an fd_set for every handle one accept waits on (MAX_WAIT_HANDLES); Winsock reads
// FD_SETSIZE when its header is first included.
#define FD_SETSIZE 65

#include "vlkcomms/socket_platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "vlkcommon/result_codes.h"
#include "vlklog/error_text.h"

static_assert(std::is_same_v<vlk_sock_handle_t, SOCKET>);
static_assert(VLK_INVALID_SOCKET == INVALID_SOCKET);
static_assert(VLK_SOCK_EINVAL == WSAEINVAL);
static_assert(VLK_SOCK_EAFNOSUPPORT == WSAEAFNOSUPPORT);
static_assert(VLK_SOCK_EADDRINUSE == WSAEADDRINUSE);
static_assert(sizeof(SOCKADDR_STORAGE) <= sizeof(vlk_sockaddr_t::raw));
static_assert(FD_SETSIZE >= MAX_WAIT_HANDLES);

namespace {

int result_of(int rc)
{
    return rc == 0 ? SUCCEED : FAIL;
}

void take_address(const sockaddr* address, size_t length, vlk_sockaddr_t* out)
{
    *out = vlk_sockaddr_t{};
    std::memcpy(out->raw, address, length);
    out->raw_length = static_cast<int>(length);
    if (address->sa_family == AF_INET) {
        out->family = VLK_FAMILY_IPV4;
        std::memcpy(out->ip, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        out->family = VLK_FAMILY_IPV6;
        std::memcpy(out->ip, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    }
}

const sockaddr* system_address(const vlk_sockaddr_t* address)
{
    return reinterpret_cast<const sockaddr*>(address->raw);
}

// Host names are UTF-8 inside the agent.
std::wstring wide(const char* text)
{
    if (text == nullptr)
        return {};
    const int chars = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (chars <= 0)
        return {};
    std::wstring result(static_cast<size_t>(chars), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), chars);
    result.resize(static_cast<size_t>(chars - 1));
    return result;
}

// A child process must never hold a socket of the agent: it would keep the port or the
// connection open after the agent closed it.
void make_private(SOCKET handle)
{
    SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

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
    WSADATA data;
    *error = WSAStartup(MAKEWORD(2, 2), &data);
    return *error == 0 ? SUCCEED : FAIL;
}

int vlk_sock_resolve(const char* host, const char* service, unsigned flags, std::vector<vlk_sockaddr_t>* addresses)
{
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    if ((flags & RESOLVE_STREAM) != 0)
        hints.ai_socktype = SOCK_STREAM;
    if ((flags & RESOLVE_PASSIVE) != 0)
        hints.ai_flags |= AI_PASSIVE;
    if ((flags & RESOLVE_NUMERIC_HOST) != 0)
        hints.ai_flags |= AI_NUMERICHOST;

    const std::wstring wide_host = wide(host);
    const std::wstring wide_service = wide(service);
    ADDRINFOW* list = nullptr;
    const int rc = GetAddrInfoW(host != nullptr ? wide_host.c_str() : nullptr,
                                service != nullptr ? wide_service.c_str() : nullptr, flags == 0 ? nullptr : &hints,
                                &list);
    if (rc != 0)
        return rc;
    for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(vlk_sockaddr_t::raw))
            continue;
        vlk_sockaddr_t address;
        take_address(ai->ai_addr, ai->ai_addrlen, &address);
        addresses->push_back(address);
    }
    FreeAddrInfoW(list);
    return 0;
}

// getaddrinfo's codes are Winsock error codes: the system's message without the code prefix
// (the caller shows the code itself).
const char* vlk_sock_resolve_error_text(int code)
{
    const char* text = system_error_text(static_cast<unsigned long>(code));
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
    shutdown(handle, SD_BOTH);
}

int vlk_sock_set_timeouts(vlk_sock_handle_t handle, int seconds)
{
    const DWORD milliseconds = static_cast<DWORD>(seconds) * 1000;
    if (setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
                   sizeof(milliseconds)) != 0)
        return FAIL;
    return result_of(setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds),
                                sizeof(milliseconds)));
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

int vlk_sock_connect(vlk_sock_handle_t handle, const vlk_sockaddr_t* address)
{
    return result_of(connect(handle, system_address(address), address->raw_length));
}

int vlk_sock_wait_readable(const vlk_sock_handle_t* handles, int count, int* ready)
{
    if (count <= 0 || count > FD_SETSIZE) {
        WSASetLastError(WSAEINVAL);
        return FAIL;
    }
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < count; i++)
        FD_SET(handles[i], &readable);
    if (select(0, &readable, nullptr, nullptr, nullptr) == SOCKET_ERROR)
        return FAIL;
    for (int i = 0; i < count; i++) {
        if (FD_ISSET(handles[i], &readable)) {
            *ready = i;
            return SUCCEED;
        }
    }
    WSASetLastError(WSAEINVAL);
    return FAIL;
}

vlk_sock_handle_t vlk_sock_accept(vlk_sock_handle_t listener)
{
    const SOCKET handle = accept(listener, nullptr, nullptr);
    if (handle != INVALID_SOCKET) {
        make_private(handle);
        // An accepted socket inherits the listener's non-blocking mode; connections block.
        u_long blocking = 0;
        ioctlsocket(handle, FIONBIO, &blocking);
    }
    return handle;
}

bool vlk_sock_accept_would_block()
{
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAECONNRESET;
}

long long vlk_sock_send(vlk_sock_handle_t handle, const void* data, size_t size)
{
    const int n = send(handle, static_cast<const char*>(data), clamp_size(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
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
    take_address(reinterpret_cast<const sockaddr*>(&peer), static_cast<size_t>(length), address);
    return SUCCEED;
}

int vlk_sock_numeric_host(const vlk_sockaddr_t* address, char* buffer, size_t size)
{
    return getnameinfo(system_address(address), address->raw_length, buffer, static_cast<DWORD>(size), nullptr, 0,
                       NI_NUMERICHOST) == 0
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
        if (bind(handle, address, length) == 0 &&
            getsockname(handle, reinterpret_cast<sockaddr*>(&own), &own_length) == 0 &&
            connect(handle, reinterpret_cast<sockaddr*>(&own), own_length) == 0 &&
            ioctlsocket(handle, FIONBIO, &non_blocking) == 0)
            return handle;
        closesocket(handle);
    }
    return INVALID_SOCKET;
}

int vlk_sock_wake_send(vlk_sock_handle_t handle)
{
    const char byte = 1;
    return send(handle, &byte, 1, 0) == 1 ? SUCCEED : FAIL;
}
