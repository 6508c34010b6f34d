#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vlkcomms/socket_platform.h"
#include "vlkcomms/socket_types.h"

// The connection layer: framed and plain messages over TCP, listening on several local
// addresses and the check of a connecting peer against the allowed servers. Operations
// return SUCCEED or FAIL (vlk_socket_recv: a byte count or FAIL) and never log; a failure
// leaves a one-line text for vlk_socket_error_text() in the calling thread. Every step of a
// request or check is bounded by the one deadline made for it.

constexpr int MAX_LISTEN_SOCKETS = 256;
// At most this many distinct listening sockets are waited on by one accept.
constexpr int MAX_WAITED_SOCKETS = 64;
constexpr size_t SOCKET_STATIC_BUFFER_SIZE = 2048;
constexpr size_t SOCKET_DYNAMIC_BUFFER_SIZE = 16384;
constexpr size_t SOCKET_CHUNK_SIZE = 2048;
constexpr uint64_t MAX_FRAMED_MESSAGE = 134217728;
constexpr uint64_t MAX_PLAIN_MESSAGE = 16777216;
// Longest socket error text, without the terminator.
constexpr size_t MAX_SOCKET_ERROR_LEN = 254;
// Longest allowed-server list the peer check reads.
constexpr size_t MAX_SERVER_LIST_LEN = 2047;

constexpr unsigned SEND_WITH_HEADER = 1;
constexpr unsigned RECV_UNTIL_CLOSE = 1;
// A plain-bytes receive that ends after the first line feed, as a line-based greeting does.
constexpr unsigned RECV_PLAIN_LINE = 1;

constexpr int BUFFER_KIND_STATIC = 0;
constexpr int BUFFER_KIND_DYNAMIC = 1;

using vlk_clock_t = std::chrono::steady_clock;

// The moment by which a whole request or check must be done: made once and passed to the
// connect, every send and every receive of it, so that the steps share one limit instead of
// each getting a fresh one. Unlimited when not set.
struct vlk_deadline_t {
    bool limited = false;
    vlk_clock_t::time_point at;
};

// `seconds` from now; 0 or less: no limit.
vlk_deadline_t vlk_deadline_after(int seconds);

// The sockets one passive port listens on and the wake socket that ends their waits. Only the
// object that opened them closes them; listener threads share it by const pointer.
struct vlk_listener_t {
    std::vector<vlk_sock_handle_t> listen_sockets;
    // Waited on beside the listening sockets; see vlk_socket_wake_listeners.
    vlk_sock_handle_t wake_socket = VLK_INVALID_SOCKET;

    vlk_listener_t() = default;
    ~vlk_listener_t();
    vlk_listener_t(const vlk_listener_t&) = delete;
    vlk_listener_t& operator=(const vlk_listener_t&) = delete;
};

// One TCP connection: its handle, the peer's address (known for an accepted one) and the
// receive buffer of the last message. Its two areas live on the heap, so that the object is
// small on a check's stack. A connection is read and written only through the two functions
// in comms.cpp that move bytes, so that another layer can sit below them.
struct vlk_connection_t {
    vlk_sock_handle_t socket = VLK_INVALID_SOCKET;
    // An accepted connection does not block: a read is tried first and waited for only when
    // nothing is there. One we connected blocks, for the callers that talk on its handle.
    bool blocking = true;
    bool accepted = false;
    vlk_sockaddr_t peer;
    char* static_buffer = nullptr; // SOCKET_STATIC_BUFFER_SIZE bytes, made by the first receive
    char* dynamic_buffer = nullptr;
    size_t dynamic_size = 0; // bytes allocated for dynamic_buffer
    int buffer_kind = BUFFER_KIND_STATIC;

    vlk_connection_t() = default;
    ~vlk_connection_t();
    vlk_connection_t(const vlk_connection_t&) = delete;
    vlk_connection_t& operator=(const vlk_connection_t&) = delete;
};

// Starts the socket library once per process; a failure is tried again by the next call.
int vlk_socket_startup();

// Connects to host:port, from source_ip when it is not null, before the deadline.
int vlk_socket_connect(vlk_connection_t* c, const char* source_ip, const char* host, uint16_t port,
                       const vlk_deadline_t& deadline);

// Sends the text, framed with SEND_WITH_HEADER, before the deadline.
int vlk_socket_send(vlk_connection_t* c, const char* text, unsigned flags, const vlk_deadline_t& deadline);

// Sends size raw bytes (which may hold NUL bytes), unframed, before the deadline.
int vlk_socket_send_bytes(vlk_connection_t* c, const void* data, size_t size, const vlk_deadline_t& deadline);

// Receives one message into the connection's buffer (valid until the next receive or close)
// and points *data at it. Returns the byte count (for a framed message: the payload plus the
// 5 header bytes) or FAIL. The whole message must come before the deadline.
int vlk_socket_recv(vlk_connection_t* c, char** data, unsigned flags, const vlk_deadline_t& deadline);

// Receives the reply of a peer that does not speak the agent's protocol (a web server, a
// service greeting) as plain bytes: no framing is looked for and a short read ends nothing.
// Reads until the peer closes, MAX_PLAIN_MESSAGE bytes have come or, with RECV_PLAIN_LINE, a
// line feed has come; the deadline limits the whole reply, and reaching it is a failure.
// The first `size` bytes are kept in `buffer` as they came (NUL bytes too, no terminator
// added), the rest is read and dropped; `buffer` may be null with `size` 0. Returns the count
// kept, or FAIL. The connection's own buffers are not used.
int vlk_socket_recv_plain(vlk_connection_t* c, char* buffer, size_t size, unsigned flags,
                          const vlk_deadline_t& deadline);

// Gives back the dynamic receive buffer of the last message, which may be as large as the
// biggest frame, once the caller is done with that message; the static area stays.
void vlk_socket_release_buffer(vlk_connection_t* c);

// Shuts down (an accepted one) and closes the connection and frees its buffers. The object
// may be used again afterwards.
void vlk_socket_close(vlk_connection_t* c);

// Where a check talks to: its host and port, and the local address to talk from (null: any).
struct vlk_peer_t {
    const char* source_ip = nullptr;
    const char* host = nullptr;
    uint16_t port = 0;
};

// What the dialogue of an exchange does once connected: SUCCEED or FAIL (with the error text).
using vlk_dialogue_t = std::function<int(vlk_connection_t* c, const vlk_deadline_t& deadline)>;

// One exchange with a peer: connects, runs the dialogue (its sends and receives), closes, all
// before the one deadline. The dialogue's result, or FAIL with *connected false when the
// connect failed (connected may be null). A null dialogue only connects.
int vlk_tcp_exchange(const vlk_peer_t& peer, const vlk_deadline_t& deadline, const vlk_dialogue_t& dialogue,
                     bool* connected = nullptr);

// Listens on every address of the comma-separated list (null: all local addresses).
int vlk_tcp_listen(vlk_listener_t* l, const char* listen_ip, uint16_t port);

// Waits for a connection on the listening sockets and makes it `c` (whatever `c` held is
// closed first), with the peer's address as accept gave it. Fails at once, without taking a
// connection, when the listening sockets have been woken. Safe from several threads at once.
int vlk_socket_accept(const vlk_listener_t* l, vlk_connection_t* c);

// Wakes every thread that waits in vlk_socket_accept on these listening sockets and makes
// every later accept on them fail at once: listening is over. Safe from any thread while the
// listener lives. Closing a socket that another thread waits on wakes nobody on Linux and is
// undefined in Winsock, and a listening socket cannot be shut down in Winsock; so the
// listeners also wait on a datagram socket of their own on the loopback address, connected to
// itself (nobody else can send to it), and one datagram that nobody reads keeps it readable
// for every wait.
void vlk_socket_wake_listeners(const vlk_listener_t* l);

// Closes the listening sockets and the wake socket; the object may listen again afterwards.
void vlk_listener_close(vlk_listener_t* l);

// SUCCEED when the peer of the accepted connection is one of the servers in the list.
int vlk_socket_check_peer(const vlk_connection_t* c, const char* server_list);

// The calling thread's last socket error text ("" before the first failure).
const char* vlk_socket_error_text();

// Replaces the calling thread's error text (cut at MAX_SOCKET_ERROR_LEN characters).
void vlk_socket_set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
