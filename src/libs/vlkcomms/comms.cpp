#include "vlkcomms/comms.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vlkcomms/peer_check.h"
#include "vlkcomms/protocol.h"
#include "vlkcomms/socket_platform.h"
#include "vlkcommon/alloc.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/str_util.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"

namespace {

// Messages up to this many bytes are received into the static buffer.
constexpr size_t STATIC_AREA = SOCKET_STATIC_BUFFER_SIZE - 1;
// A chunk of the dynamic phase shorter than this ends a message that is not read to the end.
constexpr size_t SHORT_CHUNK = SOCKET_STATIC_BUFFER_SIZE - 1;
// Framed replies up to this size go out in one send with their header, so that the header
// does not wait in the peer's delayed acknowledgement.
constexpr size_t SINGLE_SEND_LIMIT = 65536;
constexpr char REQ_OPEN[] = "<req>";
constexpr char REQ_CLOSE[] = "</req>";
constexpr size_t REQ_CLOSE_WINDOW = 10;
constexpr size_t HOST_TEXT_SIZE = 1025;

thread_local char socket_error[MAX_SOCKET_ERROR_LEN + 1];

const char* last_error_text()
{
    return system_error_text(static_cast<unsigned long>(vlk_socket_last_error()));
}

void port_text(uint16_t port, char (&text)[8])
{
    std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(port));
}

// Milliseconds left (-1: no limit, 0: the time is up).
int milliseconds_left(const vlk_deadline_t& deadline)
{
    if (!deadline.limited)
        return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline.at - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0;
}

void set_io_error(unsigned wait_for, const char* text)
{
    if (wait_for == WAIT_READABLE)
        vlk_socket_set_error("VLK_TCP_READ() failed: %s", text);
    else
        vlk_socket_set_error("VLK_TCP_WRITE() failed: %s", text);
}

// Waits for the socket with the time that is left; a time-out or a failed wait leaves the
// read or write error text.
bool wait_ready(vlk_sock_handle_t handle, unsigned wait_for, const vlk_deadline_t& deadline)
{
    const int left = milliseconds_left(deadline);
    const int rc = left == 0 ? TIMEOUT_ERROR : vlk_sock_wait(handle, wait_for, left);
    if (rc == SUCCEED)
        return true;
    set_io_error(wait_for, rc == TIMEOUT_ERROR ? system_error_text(static_cast<unsigned long>(VLK_SOCK_ETIMEDOUT))
                                               : last_error_text());
    return false;
}

// The one place a connection is written: one send call, waited for only when the socket has
// no room now (a blocking socket is waited for first, so that no call outlasts the deadline).
// The bytes taken, or -1 with the write error text.
long long connection_write(vlk_connection_t* c, const char* data, size_t size, const vlk_deadline_t& deadline)
{
    for (;;) {
        if (c->blocking && !wait_ready(c->socket, WAIT_WRITABLE, deadline))
            return -1;
        const long long sent =
            c->blocking ? vlk_sock_send_some(c->socket, data, size) : vlk_sock_send(c->socket, data, size);
        if (sent > 0 || (sent == 0 && size == 0))
            return sent;
        if (sent < 0 && !(!c->blocking && vlk_sock_would_block())) {
            set_io_error(WAIT_WRITABLE, last_error_text());
            return -1;
        }
        if (!c->blocking && !wait_ready(c->socket, WAIT_WRITABLE, deadline))
            return -1;
    }
}

// The one place a connection is read: one recv call once data is there or the peer has
// closed. A non-blocking socket is read first and waited for only when nothing is there.
// Given `nothing_now`, nothing is waited for: it is set when no byte was there. False with the
// read error text on failure.
bool connection_read(vlk_connection_t* c, void* buffer, size_t size, const vlk_deadline_t& deadline,
                     size_t* received, bool* nothing_now = nullptr)
{
    *received = 0;
    if (nothing_now != nullptr)
        *nothing_now = false;
    for (;;) {
        if (c->blocking) {
            const int rc = nothing_now != nullptr ? vlk_sock_wait(c->socket, WAIT_READABLE, 0) : SUCCEED;
            if (rc == TIMEOUT_ERROR) {
                *nothing_now = true;
                return true;
            }
            if (rc != SUCCEED || (nothing_now == nullptr && !wait_ready(c->socket, WAIT_READABLE, deadline))) {
                if (rc != SUCCEED)
                    set_io_error(WAIT_READABLE, last_error_text());
                return false;
            }
        }
        const long long n = vlk_sock_recv(c->socket, buffer, size);
        if (n >= 0) {
            *received = static_cast<size_t>(n);
            return true;
        }
        if (c->blocking || !vlk_sock_would_block()) {
            set_io_error(WAIT_READABLE, last_error_text());
            return false;
        }
        if (nothing_now != nullptr) {
            *nothing_now = true;
            return true;
        }
        if (!wait_ready(c->socket, WAIT_READABLE, deadline))
            return false;
    }
}

int send_all(vlk_connection_t* c, const char* data, size_t size, const vlk_deadline_t& deadline)
{
    while (size > 0) {
        const long long sent = connection_write(c, data, size, deadline);
        if (sent < 0)
            return FAIL;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return SUCCEED;
}

void free_dynamic_buffer(vlk_connection_t* s)
{
    vlk_free(s->dynamic_buffer);
    s->dynamic_size = 0;
    s->buffer_kind = BUFFER_KIND_STATIC;
}

// A "<req>" message ends only with "</req>" in its last bytes.
bool req_closed(const char* text, size_t size)
{
    const size_t from = size > REQ_CLOSE_WINDOW ? size - REQ_CLOSE_WINDOW : 0;
    return std::string_view(text + from, size - from).find(REQ_CLOSE) != std::string_view::npos;
}

// The entries of a comma-separated list. Empty entries are dropped: an empty host would mean
// every local address on Windows but nothing on Linux.
std::vector<std::string> split_list(const char* list)
{
    std::vector<std::string> entries;
    const char* entry = list;
    for (;;) {
        const char* end = std::strchr(entry, ',');
        const size_t length = end != nullptr ? static_cast<size_t>(end - entry) : std::strlen(entry);
        if (length > 0)
            entries.emplace_back(entry, length);
        if (end == nullptr)
            return entries;
        entry = end + 1;
    }
}

// Opens the listening sockets of one address entry (null: the wildcard addresses).
int listen_on(vlk_listener_t* s, const char* address, const char* service)
{
    const char* shown = address != nullptr ? address : "-";
    std::vector<vlk_sockaddr_t> addresses;
    const int rc = vlk_sock_resolve(address, service, RESOLVE_PASSIVE | RESOLVE_NUMERIC_HOST | RESOLVE_STREAM,
                                    &addresses);
    if (rc != 0) {
        vlk_socket_set_error("cannot resolve address [[%s]:%s]: [%d] %s", shown, service, rc,
                             vlk_sock_resolve_error_text(rc));
        return FAIL;
    }

    for (const vlk_sockaddr_t& resolved : addresses) {
        if (resolved.family != VLK_FAMILY_IPV4 && resolved.family != VLK_FAMILY_IPV6)
            continue;
        if (s->listen_sockets.size() == MAX_LISTEN_SOCKETS) {
            vlk_socket_set_error("not enough space for socket [[%s]:%s]", shown, service);
            return FAIL;
        }

        unique_sock_t handle(vlk_sock_create(&resolved));
        if (!handle) {
            const int error = vlk_socket_last_error();
            vlk_socket_set_error("socket() for [[%s]:%s] failed: %s", shown, service,
                                 system_error_text(static_cast<unsigned long>(error)));
            // A family the system does not offer (IPv6 switched off) is no reason to fail.
            if (error == VLK_SOCK_EAFNOSUPPORT)
                continue;
            return FAIL;
        }

        const char* option = "SO_REUSEADDR";
        if (vlk_sock_set_reuse(handle.get(), &option) != SUCCEED)
            vlk_socket_set_error("setsockopt() with %s for [[%s]:%s] failed: %s", option, shown, service,
                                 last_error_text());
        if (resolved.family == VLK_FAMILY_IPV6 && vlk_sock_set_v6only(handle.get()) != SUCCEED)
            vlk_socket_set_error("setsockopt() with IPV6_V6ONLY for [[%s]:%s] failed: %s", shown, service,
                                 last_error_text());

        if (vlk_sock_bind(handle.get(), &resolved) != SUCCEED) {
            const int error = vlk_socket_last_error();
            vlk_socket_set_error("bind() for [[%s]:%s] failed: %s", shown, service,
                                 system_error_text(static_cast<unsigned long>(error)));
            if (error == VLK_SOCK_EADDRINUSE)
                continue;
            return FAIL;
        }
        if (vlk_sock_listen(handle.get()) != SUCCEED) {
            vlk_socket_set_error("listen() for [[%s]:%s] failed: %s", shown, service, last_error_text());
            return FAIL;
        }
        s->listen_sockets.push_back(handle.release());
    }
    return SUCCEED;
}

} // namespace

vlk_listener_t::~vlk_listener_t()
{
    vlk_listener_close(this);
}

vlk_connection_t::~vlk_connection_t()
{
    vlk_socket_close(this);
    delete[] static_buffer;
}

vlk_deadline_t vlk_deadline_after(int seconds)
{
    vlk_deadline_t deadline;
    if (seconds > 0) {
        deadline.limited = true;
        deadline.at = vlk_clock_t::now() + std::chrono::seconds(seconds);
    }
    return deadline;
}

void vlk_socket_set_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(socket_error, sizeof(socket_error), format, args);
    va_end(args);
}

const char* vlk_socket_error_text()
{
    return socket_error;
}

int vlk_socket_startup()
{
    static std::atomic<bool> started{false};
    static std::mutex startup_lock;
    if (started.load(std::memory_order_acquire))
        return SUCCEED;
    std::lock_guard<std::mutex> guard(startup_lock);
    if (started.load(std::memory_order_relaxed))
        return SUCCEED;
    int error = 0;
    if (vlk_sock_startup(&error) != SUCCEED) {
        vlk_socket_set_error("WSAStartup() failed: %s", system_error_text(static_cast<unsigned long>(error)));
        return FAIL;
    }
    started.store(true, std::memory_order_release);
    return SUCCEED;
}

int vlk_socket_connect(vlk_connection_t* s, const char* source_ip, const char* host, uint16_t port,
                       const vlk_deadline_t& deadline)
{
    vlk_socket_close(s);
    if (vlk_socket_startup() != SUCCEED)
        return FAIL;

    char service[8];
    port_text(port, service);
    std::vector<vlk_sockaddr_t> targets;
    if (vlk_sock_resolve(host, service, RESOLVE_STREAM, &targets) != 0 || targets.empty()) {
        vlk_socket_set_error("cannot resolve [%s]", host);
        return FAIL;
    }

    // Only the first address is tried.
    unique_sock_t handle(vlk_sock_create(&targets.front()));
    if (!handle) {
        vlk_socket_set_error("cannot create socket [[%s]:%d]: %s", host, static_cast<int>(port), last_error_text());
        return FAIL;
    }

    if (source_ip != nullptr) {
        std::vector<vlk_sockaddr_t> sources;
        if (vlk_sock_resolve(source_ip, nullptr, RESOLVE_NUMERIC_HOST | RESOLVE_STREAM, &sources) != 0 ||
            sources.empty()) {
            vlk_socket_set_error("invalid source IP address [%s]", source_ip);
            return FAIL;
        }
        if (vlk_sock_bind(handle.get(), &sources.front()) != SUCCEED) {
            vlk_socket_set_error("bind() failed: %s", last_error_text());
            return FAIL;
        }
    }

    // The system's own connect time-out (21 s on Windows, minutes on Linux) would hold a
    // check against a host that drops packets far beyond its deadline: the connect runs in
    // the background and is waited for until then.
    const char* error = nullptr;
    bool pending = false;
    if (vlk_sock_connect_start(handle.get(), &targets.front(), &pending) != SUCCEED) {
        error = last_error_text();
    } else if (pending) {
        const int left = milliseconds_left(deadline);
        const int rc = left == 0 ? TIMEOUT_ERROR : vlk_sock_wait(handle.get(), WAIT_WRITABLE, left);
        if (rc == TIMEOUT_ERROR)
            error = system_error_text(static_cast<unsigned long>(VLK_SOCK_ETIMEDOUT));
        else if (rc != SUCCEED || vlk_sock_connect_result(handle.get()) != SUCCEED)
            error = last_error_text();
    }
    if (error == nullptr && vlk_sock_set_blocking(handle.get()) != SUCCEED)
        error = last_error_text();
    if (error != nullptr) {
        vlk_socket_set_error("cannot connect to [[%s]:%d]: %s", host, static_cast<int>(port), error);
        return FAIL;
    }
    s->socket = handle.release();
    s->blocking = true;
    s->accepted = false;
    return SUCCEED;
}

int vlk_socket_send_bytes(vlk_connection_t* s, const void* data, size_t size, const vlk_deadline_t& deadline)
{
    if (vlk_socket_startup() != SUCCEED)
        return FAIL;
    return send_all(s, static_cast<const char*>(data), size, deadline);
}

int vlk_socket_send(vlk_connection_t* s, const char* text, unsigned flags, const vlk_deadline_t& deadline)
{
    if (vlk_socket_startup() != SUCCEED)
        return FAIL;

    const size_t size = std::strlen(text);
    if ((flags & SEND_WITH_HEADER) == 0)
        return send_all(s, text, size, deadline);

    unsigned char header[FRAME_HEADER_SIZE];
    encode_frame_header(size, header);
    if (size <= SINGLE_SEND_LIMIT) {
        std::string message(reinterpret_cast<const char*>(header), FRAME_HEADER_SIZE);
        message.append(text, size);
        return send_all(s, message.data(), message.size(), deadline);
    }
    if (send_all(s, reinterpret_cast<const char*>(header), FRAME_HEADER_SIZE, deadline) != SUCCEED)
        return FAIL;
    return send_all(s, text, size, deadline);
}

int vlk_socket_recv(vlk_connection_t* s, char** data, unsigned flags, const vlk_deadline_t& deadline)
{
    if (vlk_socket_startup() != SUCCEED)
        return FAIL;

    free_dynamic_buffer(s);
    if (s->static_buffer == nullptr)
        s->static_buffer = new char[SOCKET_STATIC_BUFFER_SIZE];
    char* buffer = s->static_buffer;
    buffer[0] = '\0';
    *data = buffer;

    size_t stored = 0;
    size_t n = 0;
    // A failed receive keeps no message: a dynamic buffer is given back at once, and the
    // static one holds a terminated text.
    const auto fail = [&]() {
        free_dynamic_buffer(s);
        buffer[std::min(stored, STATIC_AREA)] = '\0';
        *data = buffer;
        return FAIL;
    };

    // The first read asks for a whole header: a framed request's header comes in one read,
    // and a short plain request whole. It never reads past the end of a framed message.
    if (!connection_read(s, buffer, FRAME_HEADER_SIZE, deadline, &n))
        return FAIL;
    stored = n;
    // A header split over several segments is completed before the message is judged plain.
    while (is_frame_signature_prefix(buffer, stored)) {
        if (!connection_read(s, buffer + stored, FRAME_SIGNATURE_SIZE - stored, deadline, &n))
            return fail();
        if (n == 0)
            break;
        stored += n;
    }

    const bool framed = is_frame_signature(buffer, std::min(stored, FRAME_SIGNATURE_SIZE));
    uint64_t expected = MAX_PLAIN_MESSAGE;
    bool ended = false;
    size_t header_bytes = 0;

    if (framed) {
        // The header is not kept: the payload goes to the start of the buffer.
        unsigned char length_bytes[FRAME_LENGTH_SIZE] = {};
        size_t length_received = stored - FRAME_SIGNATURE_SIZE;
        std::memcpy(length_bytes, buffer + FRAME_SIGNATURE_SIZE, length_received);
        stored = 0;
        while (length_received < FRAME_LENGTH_SIZE) {
            if (!connection_read(s, length_bytes + length_received, FRAME_LENGTH_SIZE - length_received, deadline,
                           &n))
                return fail();
            if (n == 0)
                break;
            length_received += n;
        }
        const uint64_t length = decode_frame_length(length_bytes, length_received);
        if (length > MAX_FRAMED_MESSAGE) {
            vlk_log(LOGLVL_WARNING, "Message size %llu exceeds the maximum size %llu bytes. Message ignored.",
                    static_cast<unsigned long long>(length), static_cast<unsigned long long>(MAX_FRAMED_MESSAGE));
            return fail();
        }
        expected = length;
        flags |= RECV_UNTIL_CLOSE;
        header_bytes = FRAME_SIGNATURE_SIZE;
        ended = length_received == 0;
    } else if (stored < FRAME_SIGNATURE_SIZE) {
        ended = true;
    } else if (buffer[FRAME_SIGNATURE_SIZE - 1] == '\n') {
        // A line of up to five bytes is a whole request, whatever came after it.
        stored = FRAME_SIGNATURE_SIZE;
        ended = true;
    } else if (stored == FRAME_HEADER_SIZE) {
        // The bytes past the first five count as one read of their own: what is there now
        // joins them, without waiting.
        bool nothing_now = false;
        if (!connection_read(s, buffer + stored, STATIC_AREA - stored, deadline, &n, &nothing_now))
            return fail();
        ended = !nothing_now && n == 0; // the end of the stream
        stored += n;
    }

    const bool until_close = (flags & RECV_UNTIL_CLOSE) != 0;
    const bool req_message =
        !framed && stored >= FRAME_SIGNATURE_SIZE && std::memcmp(buffer, REQ_OPEN, sizeof(REQ_OPEN) - 1) == 0;
    // Bytes of the message taken from the wire; the dynamic phase may keep fewer of them.
    uint64_t received = stored;
    const auto short_read_ends = [&](size_t got, size_t asked, const char* text, size_t size) {
        return !until_close && got < asked && (!req_message || req_closed(text, size));
    };

    // What came past the first five bytes of a plain message counts as one read of its own:
    // short, it ends the message.
    if (!ended && (received >= expected || (!framed && stored > FRAME_SIGNATURE_SIZE &&
                                            short_read_ends(stored - FRAME_SIGNATURE_SIZE,
                                                            STATIC_AREA - FRAME_SIGNATURE_SIZE, buffer, stored))))
        ended = true;
    while (!ended && stored < STATIC_AREA) {
        const size_t ask = static_cast<size_t>(std::min<uint64_t>(STATIC_AREA - stored, expected - received));
        if (!connection_read(s, buffer + stored, ask, deadline, &n))
            return fail();
        stored += n;
        received += n;
        // The end of the stream ends every message, also a "<req>" one without its end tag.
        if (received >= expected || n == 0 || short_read_ends(n, ask, buffer, stored))
            ended = true;
    }
    buffer[stored] = '\0';

    if (stored == STATIC_AREA) {
        // A framed message has announced its length, which is bounded: its buffer is allocated
        // once at that size. A plain one grows by doubling up to its own limit.
        size_t allocated = SOCKET_DYNAMIC_BUFFER_SIZE;
        if (framed)
            allocated = std::max<size_t>(allocated, static_cast<size_t>(expected) + 1);
        char* text = static_cast<char*>(vlk_malloc(nullptr, allocated));
        std::memcpy(text, buffer, stored + 1);
        s->dynamic_buffer = text;
        s->dynamic_size = allocated;
        s->buffer_kind = BUFFER_KIND_DYNAMIC;
        *data = text;

        char chunk[SOCKET_CHUNK_SIZE];
        while (!ended && received < expected) {
            const size_t ask = static_cast<size_t>(std::min<uint64_t>(SOCKET_CHUNK_SIZE, expected - received));
            if (!connection_read(s, chunk, ask, deadline, &n))
                return fail();
            received += n;
            // A chunk is kept up to its first NUL; the size still counts every received byte,
            // so that a framed message ends where its length says.
            const void* nul = std::memchr(chunk, '\0', n);
            const size_t keep = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - chunk) : n;
            if (stored + keep + 1 > allocated) {
                while (stored + keep + 1 > allocated)
                    allocated = std::min<size_t>(allocated * 2, MAX_PLAIN_MESSAGE + 1);
                text = static_cast<char*>(vlk_realloc(text, allocated));
                s->dynamic_buffer = text;
                s->dynamic_size = allocated;
                *data = text;
            }
            std::memcpy(text + stored, chunk, keep);
            stored += keep;
            text[stored] = '\0';
            if (received >= expected || n == 0 || short_read_ends(n, SHORT_CHUNK, text, stored))
                ended = true;
        }
    }

    return static_cast<int>(stored + header_bytes);
}

int vlk_socket_recv_plain(vlk_connection_t* s, char* buffer, size_t size, unsigned flags,
                          const vlk_deadline_t& deadline)
{
    if (vlk_socket_startup() != SUCCEED)
        return FAIL;

    // The count must fit the result; nothing past the read limit is kept anyway.
    size = std::min<size_t>(size, MAX_PLAIN_MESSAGE);
    size_t kept = 0;
    uint64_t received = 0;
    char dropped[SOCKET_CHUNK_SIZE];
    while (received < MAX_PLAIN_MESSAGE) {
        // Straight into the caller's buffer while it has room; past that into a scratch chunk.
        const size_t ask = static_cast<size_t>(std::min<uint64_t>(SOCKET_CHUNK_SIZE, MAX_PLAIN_MESSAGE - received));
        char* into = kept < size ? buffer + kept : dropped;
        const size_t room = kept < size ? std::min(ask, size - kept) : ask;
        size_t n = 0;
        if (!connection_read(s, into, room, deadline, &n))
            return FAIL;
        if (n == 0)
            break;
        received += n;
        if (into != dropped)
            kept += n;
        if ((flags & RECV_PLAIN_LINE) != 0 && std::memchr(into, '\n', n) != nullptr)
            break;
    }
    return static_cast<int>(kept);
}

void vlk_socket_release_buffer(vlk_connection_t* s)
{
    free_dynamic_buffer(s);
}

int vlk_tcp_listen(vlk_listener_t* s, const char* listen_ip, uint16_t port)
{
    vlk_listener_close(s);
    if (vlk_socket_startup() != SUCCEED)
        return FAIL;

    char service[8];
    port_text(port, service);

    int rc = SUCCEED;
    if (listen_ip == nullptr) {
        rc = listen_on(s, nullptr, service);
    } else {
        for (const std::string& address : split_list(listen_ip)) {
            if ((rc = listen_on(s, address.c_str(), service)) != SUCCEED)
                break;
        }
    }

    if (rc == SUCCEED && s->listen_sockets.empty()) {
        vlk_socket_set_error("vlk_tcp_listen() fatal error: unable to serve on any address [[%s]:%hu]",
                             listen_ip != nullptr ? listen_ip : "-", port);
        rc = FAIL;
    }
    // Without it the listeners cannot be woken, and a stop waits for the end of their wait.
    if (rc == SUCCEED)
        s->wake_socket = vlk_sock_wake_open();
    if (rc != SUCCEED)
        vlk_listener_close(s);
    return rc;
}

int vlk_socket_accept(const vlk_listener_t* s, vlk_connection_t* c)
{
    vlk_socket_close(c);

    // The wake socket comes first, so that woken listeners take no more connections.
    vlk_sock_handle_t waited[MAX_WAITED_SOCKETS + 1];
    int count = 0;
    if (s->wake_socket != VLK_INVALID_SOCKET)
        waited[count++] = s->wake_socket;
    const int first_listener = count;
    for (size_t i = 0; i < s->listen_sockets.size() && count - first_listener < MAX_WAITED_SOCKETS; i++) {
        if (std::find(waited + first_listener, waited + count, s->listen_sockets[i]) == waited + count)
            waited[count++] = s->listen_sockets[i];
    }
    // Waiting on nothing would block for ever.
    if (count == first_listener) {
        vlk_socket_set_error("select() failed: %s", system_error_text(static_cast<unsigned long>(VLK_SOCK_EINVAL)));
        return FAIL;
    }

    // Listening sockets are non-blocking: several listeners wake for one connection, and
    // those that find it taken wait again on every address.
    vlk_sock_handle_t handle = VLK_INVALID_SOCKET;
    for (;;) {
        int ready = 0;
        if (vlk_sock_wait_readable(waited, count, &ready) != SUCCEED) {
            vlk_socket_set_error("select() failed: %s", last_error_text());
            return FAIL;
        }
        if (ready < first_listener) {
            vlk_socket_set_error("accept() interrupted: the listening sockets were woken up to stop");
            return FAIL;
        }
        handle = vlk_sock_accept(waited[ready], &c->peer);
        if (handle != VLK_INVALID_SOCKET)
            break;
        if (!vlk_sock_accept_would_block()) {
            vlk_socket_set_error("accept() failed: %s", last_error_text());
            return FAIL;
        }
    }
    c->socket = handle;
    c->blocking = false;
    c->accepted = true;
    return SUCCEED;
}

void vlk_socket_wake_listeners(const vlk_listener_t* listener)
{
    if (listener->wake_socket != VLK_INVALID_SOCKET)
        vlk_sock_wake_send(listener->wake_socket);
}

void vlk_listener_close(vlk_listener_t* l)
{
    for (const vlk_sock_handle_t handle : l->listen_sockets)
        vlk_sock_close(handle);
    l->listen_sockets.clear();
    vlk_sock_close(l->wake_socket);
    l->wake_socket = VLK_INVALID_SOCKET;
}

int vlk_socket_check_peer(const vlk_connection_t* c, const char* server_list)
{
    const vlk_sockaddr_t& peer = c->peer;
    if (peer_in_server_list(&peer, server_list) == SUCCEED)
        return SUCCEED;

    char list[MAX_SERVER_LIST_LEN + 1];
    copy_bounded(list, server_list != nullptr ? server_list : "", sizeof(list));
    char host[HOST_TEXT_SIZE];
    if (vlk_sock_numeric_host(&peer, host, sizeof(host)) == SUCCEED)
        vlk_socket_set_error("Connection from [%s] rejected. Allowed server is [%s].", host, list);
    else
        vlk_socket_set_error("Connection rejected. Allowed server is [%s].", list);
    return FAIL;
}

void vlk_socket_close(vlk_connection_t* c)
{
    free_dynamic_buffer(c);
    if (c->socket != VLK_INVALID_SOCKET) {
        if (c->accepted)
            vlk_sock_shutdown(c->socket);
        vlk_sock_close(c->socket);
        c->socket = VLK_INVALID_SOCKET;
    }
    c->accepted = false;
    c->blocking = true;
    c->peer = vlk_sockaddr_t{};
    if (c->static_buffer != nullptr)
        c->static_buffer[0] = '\0';
}

int vlk_tcp_exchange(const vlk_peer_t& peer, const vlk_deadline_t& deadline, const vlk_dialogue_t& dialogue,
                     bool* connected)
{
    vlk_connection_t c;
    const int rc = vlk_socket_connect(&c, peer.source_ip, peer.host, peer.port, deadline);
    if (connected != nullptr)
        *connected = rc == SUCCEED;
    if (rc != SUCCEED)
        return FAIL;
    return dialogue ? dialogue(&c, deadline) : SUCCEED;
}
