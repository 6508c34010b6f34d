#pragma once

#include <cstddef>
#include <cstdint>

#include "vlkcomms/socket_types.h"

// The connection layer: framed and plain messages over TCP, listening on several local
// addresses and the check of a connecting peer against the allowed servers. Operations
// return SUCCEED or FAIL (vlk_socket_recv: a byte count or FAIL) and never log; a failure
// leaves a one-line text for vlk_socket_error_text() in the calling thread.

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

// One connection, or one set of listening sockets. The object owns its handles and its
// receive buffer, so it cannot be copied; listener threads that share listening sockets take
// them with vlk_socket_copy_listeners, and only the object that opened them closes them.
struct vlk_socket_t {
    int listen_count = 0;
    vlk_sock_handle_t listen_sockets[MAX_LISTEN_SOCKETS];
    bool owns_listeners = false;
    // Waited on beside the listening sockets; see vlk_socket_wake_listeners.
    vlk_sock_handle_t wake_socket = VLK_INVALID_SOCKET;
    vlk_sock_handle_t socket = VLK_INVALID_SOCKET;
    vlk_sock_handle_t saved_socket = VLK_INVALID_SOCKET;
    char static_buffer[SOCKET_STATIC_BUFFER_SIZE] = {};
    char* dynamic_buffer = nullptr;
    size_t dynamic_size = 0; // bytes allocated for dynamic_buffer
    int buffer_kind = BUFFER_KIND_STATIC;
    bool accepted = false;
    int timeout = 0;

    vlk_socket_t();
    ~vlk_socket_t();
    vlk_socket_t(const vlk_socket_t&) = delete;
    vlk_socket_t& operator=(const vlk_socket_t&) = delete;
    vlk_socket_t(vlk_socket_t&& other) noexcept;
    vlk_socket_t& operator=(vlk_socket_t&& other) noexcept;
};

// Starts the socket library once per process; a failure is tried again by the next call.
int vlk_socket_startup();

// Sets SO_RCVTIMEO and SO_SNDTIMEO of the current socket, and the time-out of every later
// message sent or received on it; a failure only leaves its text.
void vlk_socket_set_timeout(vlk_socket_t* s, int seconds);

// Connects to host:port, from source_ip when it is not null; timeout 0 keeps the system's.
int vlk_socket_connect(vlk_socket_t* s, const char* source_ip, const char* host, uint16_t port, int timeout);

// Sends the text, framed with SEND_WITH_HEADER; timeout 0 leaves the time-outs unchanged.
int vlk_socket_send(vlk_socket_t* s, const char* text, unsigned flags, int timeout);

// Sends size raw bytes (which may hold NUL bytes), unframed; timeout as for vlk_socket_send.
int vlk_socket_send_bytes(vlk_socket_t* s, const void* data, size_t size, int timeout);

// Receives one message into the object's buffer (valid until the next receive or close) and
// points *data at it. Returns the byte count (for a framed message: the payload plus the
// 5 header bytes) or FAIL. The time-out limits the whole message, as it does a send.
int vlk_socket_recv(vlk_socket_t* s, char** data, unsigned flags, int timeout);

// Receives the reply of a peer that does not speak the agent's protocol (a web server, a
// service greeting) as plain bytes: no framing is looked for and a short read ends nothing.
// Reads until the peer closes, MAX_PLAIN_MESSAGE bytes have come or, with RECV_PLAIN_LINE, a
// line feed has come; the time-out limits the whole reply, and running out of it is a failure.
// The first `size` bytes are kept in `buffer` as they came (NUL bytes too, no terminator
// added), the rest is read and dropped; `buffer` may be null with `size` 0. Returns the count
// kept, or FAIL. The object's own buffers are not used.
int vlk_socket_recv_plain(vlk_socket_t* s, char* buffer, size_t size, unsigned flags, int timeout);

// Gives back the dynamic receive buffer of the last message, which may be as large as the
// biggest frame, once the caller is done with that message; the static area stays.
void vlk_socket_release_buffer(vlk_socket_t* s);

// Listens on every address of the comma-separated list (null: all local addresses).
int vlk_tcp_listen(vlk_socket_t* s, const char* listen_ip, uint16_t port);

// Waits for a connection on the listening sockets and makes it the current socket. Fails at
// once, without taking a connection, when the listening sockets have been woken.
int vlk_socket_accept(vlk_socket_t* s);

// Wakes every thread that waits in vlk_socket_accept on these listening sockets or on a copy
// of them, and makes every later accept on them fail at once: listening is over. Safe from
// any thread while the listening object lives. Closing a socket that another thread waits on
// wakes nobody on Linux and is undefined in Winsock, and a listening socket cannot be shut
// down in Winsock; so the listeners also wait on a datagram socket of their own on the
// loopback address, connected to itself (nobody else can send to it), and one datagram that
// nobody reads keeps it readable for every wait.
void vlk_socket_wake_listeners(const vlk_socket_t* listener);

// Shuts down and closes the accepted connection, if one is open.
void vlk_socket_end_accepted(vlk_socket_t* s);

// SUCCEED when the peer of the accepted connection is one of the servers in the list.
int vlk_socket_check_peer(vlk_socket_t* s, const char* server_list);

// Ends an accepted connection, frees the buffer and closes the socket and, when this object
// opened them, the listening sockets. The object may be used again afterwards.
void vlk_socket_close(vlk_socket_t* s);

// Gives `copy` the listening sockets of `listener` without their ownership: closing the copy
// leaves them open. Whatever the copy held before is closed.
void vlk_socket_copy_listeners(vlk_socket_t* copy, const vlk_socket_t* listener);

// The calling thread's last socket error text ("" before the first failure).
const char* vlk_socket_error_text();

// Replaces the calling thread's error text (cut at MAX_SOCKET_ERROR_LEN characters).
void vlk_socket_set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
