// Fuzz target for the receive path: the input bytes are what a peer writes on a loopback TCP
// connection before it closes, and one message is received from the other end, once with
// flags 0 (as the listener does) and once with RECV_UNTIL_CLOSE. Whatever the bytes, the
// receive must end, stay inside the input and give back the bytes that were sent.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "vlkcomms/comms.h"
#include "vlkcomms/protocol.h"
#include "vlkcomms/socket_platform.h"
#include "vlkcommon/result_codes.h"

namespace {

// Big enough for framed messages well into the dynamic buffer, small enough to stay fast.
constexpr size_t MAX_FUZZ_INPUT = 262144;
// Bounds every receive: the writer always closes, so only a fault would wait this long.
constexpr int RECEIVE_TIME_LIMIT = 2;
constexpr size_t STATIC_AREA = SOCKET_STATIC_BUFFER_SIZE - 1;
constexpr int PORT_ATTEMPTS = 200;

size_t current_input_size = 0;

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s (input of %zu bytes)\n", what, current_input_size);
    std::abort();
}

#define CHECK(cond)          \
    do {                     \
        if (!(cond))         \
            broken(#cond);   \
    } while (0)

// One listening socket on 127.0.0.1 for the whole run, at a free port found by trying.
struct loopback_t {
    vlk_listener_t listener;
    vlk_connection_t server;
    uint16_t port = 0;
};

loopback_t* loopback()
{
    static loopback_t* lb = [] {
        auto* l = new loopback_t;
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> ports(20000, 60000);
        for (int attempt = 0; attempt < PORT_ATTEMPTS && l->port == 0; attempt++) {
            const auto port = static_cast<uint16_t>(ports(random));
            if (vlk_tcp_listen(&l->listener, "127.0.0.1", port) == SUCCEED)
                l->port = port;
        }
        if (l->port == 0) {
            std::fprintf(stderr, "cannot listen on 127.0.0.1: %s\n", vlk_socket_error_text());
            std::abort();
        }
        return l;
    }();
    return lb;
}

// Writes the bytes in two pieces, split where the input says, so that messages also arrive in
// more than one segment; then closes. A send fails once the reader has given up, which ends it.
void write_and_close(vlk_connection_t* client, const uint8_t* data, size_t size)
{
    size_t split = 0;
    for (size_t i = 0; i < size && i < 16; i++)
        split = split * 31 + data[i];
    split = size > 0 ? split % (size + 1) : 0;

    const auto send_piece = [client, data](size_t from, size_t to) {
        while (from < to) {
            const long long n = vlk_sock_send(client->socket, data + from, to - from);
            if (n <= 0)
                return false;
            from += static_cast<size_t>(n);
        }
        return true;
    };
    if (send_piece(0, split))
        send_piece(split, size);
    vlk_socket_close(client);
}

void check_received(const uint8_t* data, size_t size, const vlk_connection_t& server, const char* text, int rc)
{
    CHECK(std::strlen(vlk_socket_error_text()) <= MAX_SOCKET_ERROR_LEN);
    const bool framed = is_frame_signature(reinterpret_cast<const char*>(data), size >= 5 ? 5 : size);
    const size_t length_count = framed ? std::min(FRAME_LENGTH_SIZE, size - FRAME_SIGNATURE_SIZE) : 0;
    const uint64_t length = framed ? decode_frame_length(data + FRAME_SIGNATURE_SIZE, length_count) : 0;
    const size_t payload_at = framed ? FRAME_SIGNATURE_SIZE + length_count : 0;
    const size_t available = size - payload_at;

    if (framed && length > MAX_FRAMED_MESSAGE) {
        CHECK(rc == FAIL);
        return;
    }
    // Every other message ends at the close at the latest: a failure would be a read error.
    CHECK(rc != FAIL);
    CHECK(rc >= 0 && static_cast<size_t>(rc) <= size);
    CHECK(text != nullptr);

    const size_t header = framed ? FRAME_SIGNATURE_SIZE : 0;
    CHECK(static_cast<size_t>(rc) >= header);
    const size_t stored = static_cast<size_t>(rc) - header;
    CHECK(text[stored] == '\0');
    CHECK((server.buffer_kind == BUFFER_KIND_DYNAMIC) == (stored >= STATIC_AREA));
    CHECK(text == (server.buffer_kind == BUFFER_KIND_DYNAMIC ? server.dynamic_buffer : server.static_buffer));

    // The static part is the start of the payload, byte for byte (NULs included).
    const size_t exact = std::min(stored, STATIC_AREA);
    CHECK(exact <= available);
    CHECK(std::memcmp(text, data + payload_at, exact) == 0);

    if (framed) {
        // A framed message is read to its length or to the close, however it was segmented.
        const size_t received = static_cast<size_t>(std::min<uint64_t>(length, available));
        const bool nul_after_static =
            received > STATIC_AREA && std::memchr(data + payload_at + STATIC_AREA, '\0', received - STATIC_AREA);
        if (!nul_after_static)
            CHECK(stored == received);
        else
            CHECK(stored < received);
    }
}

void receive_once(const uint8_t* data, size_t size, unsigned flags)
{
    loopback_t* lb = loopback();
    vlk_connection_t client;
    if (vlk_socket_connect(&client, nullptr, "127.0.0.1", lb->port, vlk_deadline_after(RECEIVE_TIME_LIMIT)) != SUCCEED) {
        std::fprintf(stderr, "connect: %s\n", vlk_socket_error_text());
        std::abort();
    }
    vlk_connection_t& server = lb->server;
    if (vlk_socket_accept(&lb->listener, &server) != SUCCEED) {
        std::fprintf(stderr, "accept: %s\n", vlk_socket_error_text());
        std::abort();
    }

    std::thread writer(write_and_close, &client, data, size);
    char* text = nullptr;
    const int rc = vlk_socket_recv(&server, &text, flags, vlk_deadline_after(RECEIVE_TIME_LIMIT));
    // The checks may abort: the writer must be done with the input by then.
    vlk_sock_shutdown(server.socket);
    writer.join();
    check_received(data, size, server, text, rc);
    vlk_socket_close(&server);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > MAX_FUZZ_INPUT)
        return 0;
    current_input_size = size;
    receive_once(data, size, 0);
    receive_once(data, size, RECV_UNTIL_CLOSE);
    return 0;
}
