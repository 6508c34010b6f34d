/*
 * Checks how the receiving side cuts a byte stream into messages, and what the sending side puts
 * on the wire. vlk_socket_recv recognises framed messages, which carry their length, and plain
 * ones, which end by rules of their own; vlk_socket_recv_plain hands raw bytes to a buffer of the
 * caller. Tables of cases feed both: for each row a sender thread writes the pieces over a fresh
 * loopback pair while the test thread receives. An atomic flag, set when the receive returns, lets
 * the sender hold back its last piece. Further tests cover size limits, deadlines, large messages
 * and a reset connection.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comms_fixture.h"
#include "vlkcomms/comms.h"
#include "vlkcomms/protocol.h"
#include "vlkcommon/result_codes.h"

namespace {

// In seconds. It is longer than the two seconds a held-back piece waits, so a receive that wrongly
// goes on waiting gets that piece and fails on its count, not on the time-out.
constexpr int RECV_TIMEOUT = 5;

// Sends the pieces with a pause between them, so that they arrive as separate segments, and
// then closes the client when asked to. Given a flag, the last piece waits instead until the
// receive has returned (or two seconds have passed), so that it can only be part of the
// message if the receive went on waiting for more.
std::thread send_pieces(vlk_connection_t* client, std::vector<std::string> pieces, bool close,
                        const std::atomic<bool>* returned)
{
    // The pieces move into the thread, but the client and the flag are used through pointers, so
    // the caller must join before either goes out of scope.
    return std::thread([client, pieces = std::move(pieces), close, returned]() {
        for (size_t i = 0; i < pieces.size(); i++) {
            // The first piece is never held back, even with a flag: a lone piece goes out at once.
            if (i > 0 && returned != nullptr && i + 1 == pieces.size()) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (!returned->load() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else if (i > 0) {
                // Without the pause the system could join the pieces into one segment, and the
                // split the case describes would not be tested.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            EXPECT_TRUE(send_raw(client->socket, pieces[i]));
        }
        if (close)
            vlk_socket_close(client);
    });
}

// One row for ReceiveCases: what is sent and how, and what a single vlk_socket_recv must then
// return and leave in the connection.
struct recv_case_t {
    const char* name;
    std::vector<std::string> pieces;
    bool close;         // the sender closes after the last piece
    unsigned flags;
    // For a framed message this is the text length plus 5, so a payload of "1" gives 6. For a
    // plain message it is the number of bytes received.
    int count;          // result of vlk_socket_recv
    std::string text;   // the received text up to its terminator
    // Which of the connection's two buffers holds the text. A framed payload of 2047 bytes is
    // already expected in the dynamic one.
    int buffer_kind;
    bool last_after_return = false;  // the last piece is sent once the receive has returned
};

std::vector<recv_case_t> recv_cases()
{
    const std::string header = "VLKD\x01";
    // 3000 bytes with the NUL at offset 2500, beyond the first 2047. The kept text ends there, so
    // the expected count is 2500 + 5 = 2505 and not 3005.
    const std::string nul_payload = std::string(2047, 'a') + std::string(453, 'b') + std::string(1, '\0') +
                                    std::string(499, 'c');
    // A frame whose peer closes early is not an error: 10 of 100 announced bytes give 15. A length
    // of exactly MAX_FRAMED_MESSAGE is accepted as well, and "abc" before the close gives 8. A
    // plain message ends at the first short read, unless it starts with "<req>" and lacks its end
    // tag, or RECV_UNTIL_CLOSE is given. A beginning that could still become the signature, such
    // as "VLK", also waits for more.
    return {
        {"framed one character", {framed("1")}, false, 0, 6, "1", BUFFER_KIND_STATIC},
        {"framed empty", {framed("")}, false, 0, 5, "", BUFFER_KIND_STATIC},
        {"framed header split in the signature", {"VLK", "D\x01" + length_bytes(4) + "ping"}, false, 0, 9, "ping",
         BUFFER_KIND_STATIC},
        {"framed length split", {header + length_bytes(4).substr(0, 3), length_bytes(4).substr(3) + "ping"}, false,
         0, 9, "ping", BUFFER_KIND_STATIC},
        {"framed payload in pieces",
         {header + length_bytes(3000) + std::string(1000, 'x'), std::string(1000, 'y'), std::string(1000, 'z')},
         false, 0, 3005, std::string(1000, 'x') + std::string(1000, 'y') + std::string(1000, 'z'),
         BUFFER_KIND_DYNAMIC},
        {"framed 5000 bytes", {framed(std::string(5000, 'p'))}, false, 0, 5005, std::string(5000, 'p'),
         BUFFER_KIND_DYNAMIC},
        {"framed exactly the static area", {framed(std::string(2047, 's'))}, false, 0, 2052, std::string(2047, 's'),
         BUFFER_KIND_DYNAMIC},
        {"framed peer closes early", {header + length_bytes(100) + "0123456789"}, true, 0, 15, "0123456789",
         BUFFER_KIND_STATIC},
        {"framed header then close", {header}, true, 0, 5, "", BUFFER_KIND_STATIC},
        {"framed at the size limit", {header + length_bytes(MAX_FRAMED_MESSAGE) + "abc"}, true, 0, 8, "abc",
         BUFFER_KIND_STATIC},
        // The NUL cuts the kept text, but the message still ends where its length says.
        {"framed NUL in the dynamic part", {framed(nul_payload)}, false, 0, 2505,
         std::string(2047, 'a') + std::string(453, 'b'), BUFFER_KIND_DYNAMIC},
        {"plain line", {"agent.ping\n"}, false, 0, 11, "agent.ping\n", BUFFER_KIND_STATIC},
        {"plain under five bytes", {"ab"}, false, 0, 2, "ab", BUFFER_KIND_STATIC},
        {"plain five bytes ending the line", {"abcd\n"}, false, 0, 5, "abcd\n", BUFFER_KIND_STATIC},
        {"plain short read ends the message", {"agent.ping", "[x]"}, false, 0, 10, "agent.ping",
         BUFFER_KIND_STATIC, true},
        {"req waits for its end tag", {"<req><key>agent.ping</key>", "</req>"}, false, 0, 32,
         "<req><key>agent.ping</key></req>", BUFFER_KIND_STATIC},
        {"req without end tag ends at close", {"<req>abc"}, true, 0, 8, "<req>abc", BUFFER_KIND_STATIC},
        {"plain until close", {"HTTP/1.0 200 OK\r\n", "\r\nbody"}, true, RECV_UNTIL_CLOSE, 23,
         "HTTP/1.0 200 OK\r\n\r\nbody", BUFFER_KIND_STATIC},
        {"plain 3000 bytes until close", {std::string(3000, 'q')}, true, RECV_UNTIL_CLOSE, 3000,
         std::string(3000, 'q'), BUFFER_KIND_DYNAMIC},
        {"empty connection", {}, true, 0, 0, "", BUFFER_KIND_STATIC},
        {"start of the signature then close", {"VLK"}, true, 0, 3, "VLK", BUFFER_KIND_STATIC},
    };
}

TEST(Message, FrameHeaderLayout)
{
    unsigned char header[FRAME_HEADER_SIZE];
    encode_frame_header(0x0102030405060708ULL, header);
    const unsigned char expected[] = {'V', 'L', 'K', 'D', 1, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(header, expected, sizeof(expected)));
    // Adding 5 skips the signature and the byte after it. The length is stored low byte first, so
    // the bytes 8, 7, 6 alone give 0x060708.
    EXPECT_EQ(0x0102030405060708ULL, decode_frame_length(header + 5, 8));
    // Length bytes that never arrived count as zero.
    EXPECT_EQ(0x060708ULL, decode_frame_length(header + 5, 3));
}

TEST(Message, ReceiveCases)
{
    for (const recv_case_t& c : recv_cases()) {
        SCOPED_TRACE(c.name);
        // A new pair for each case keeps bytes that one case leaves unread, such as a held-back
        // piece, out of the next.
        connected_pair_t pair;
        ASSERT_TRUE(connect_pair(&pair, "127.0.0.1"));
        std::atomic<bool> returned{false};
        std::thread sender = send_pieces(&pair.client, c.pieces, c.close, c.last_after_return ? &returned : nullptr);
        char* data = nullptr;
        const int rc = vlk_socket_recv(&pair.server, &data, c.flags, vlk_deadline_after(RECV_TIMEOUT));
        // This must come before the join: a sender holding its last piece would otherwise sit out
        // its two seconds.
        returned = true;
        // The join stands before the first ASSERT after the receive, because leaving the test with
        // a joinable thread ends the whole process.
        sender.join();
        ASSERT_EQ(c.count, rc) << vlk_socket_error_text();
        EXPECT_EQ(c.text, std::string(data));
        EXPECT_EQ(c.buffer_kind, pair.server.buffer_kind);
        // The returned pointer leads into the connection's own buffer, so the caller does not free
        // it and must use it while the connection lives.
        EXPECT_EQ(c.buffer_kind == BUFFER_KIND_STATIC ? pair.server.static_buffer : pair.server.dynamic_buffer,
                  data);
    }
}

TEST(Message, FramedOverSizeLimitIsRefusedWithoutNewErrorText)
{
    connected_pair_t pair;
    ASSERT_TRUE(connect_pair(&pair, "127.0.0.1"));
    // Just the header is sent. The refusal has to come from the announced length, without waiting
    // for any payload.
    ASSERT_TRUE(send_raw(pair.client.socket, std::string("VLKD\x01", 5) + length_bytes(MAX_FRAMED_MESSAGE + 1)));
    vlk_socket_set_error("earlier error");
    char* data = nullptr;
    EXPECT_EQ(FAIL, vlk_socket_recv(&pair.server, &data, 0, vlk_deadline_after(RECV_TIMEOUT)));
    // This failure leaves the earlier text in place, so a caller cannot take the error text as the
    // reason for it.
    EXPECT_STREQ("earlier error", vlk_socket_error_text());
}

TEST(Message, SendFramedAndPlainBytes)
{
    connected_pair_t pair;
    ASSERT_TRUE(connect_pair(&pair, "127.0.0.1"));
    ASSERT_EQ(SUCCEED, vlk_socket_send(&pair.server, "1", SEND_WITH_HEADER, vlk_deadline_after(RECV_TIMEOUT)));
    // A deadline made from 0 does not count as already expired: the send must succeed.
    ASSERT_EQ(SUCCEED, vlk_socket_send(&pair.server, "plain\n", 0, vlk_deadline_after(0)));
    vlk_socket_close(&pair.server);

    std::string wire;
    char buffer[256];
    long long n;
    // The raw read shows the bytes as they are on the wire. It ends when the closed server side
    // makes it return 0.
    while ((n = vlk_sock_recv(pair.client.socket, buffer, sizeof(buffer))) > 0)
        wire.append(buffer, static_cast<size_t>(n));
    // 13 header bytes, 1 payload byte and 6 plain ones make 20; the size is given because the
    // literal holds NULs. The "1" stands in a literal of its own, since "\01" would be read as one
    // octal escape.
    EXPECT_EQ(std::string("VLKD\x01\x01\0\0\0\0\0\0\0" "1" "plain\n", 20), wire);
}

// A large framed message grows the dynamic buffer several times; the next message on the
// same connection is back in the static buffer.
TEST(Message, LargeRoundTripThenSmallMessage)
{
    connected_pair_t pair;
    ASSERT_TRUE(connect_pair(&pair, "127.0.0.1"));
    std::string big(1 << 20, '\0');
    // The repeating alphabet has no NUL that would cut the text, and a lost or misplaced block
    // shows up unless it is shifted by a multiple of 26.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 26);

    // The sending needs its own thread: a megabyte can exceed what the socket buffers take, and
    // the send would then block until the other side reads.
    std::thread sender([&]() {
        EXPECT_EQ(SUCCEED, vlk_socket_send(&pair.client, big.c_str(), SEND_WITH_HEADER, vlk_deadline_after(RECV_TIMEOUT)));
        EXPECT_EQ(SUCCEED, vlk_socket_send(&pair.client, "next\n", 0, vlk_deadline_after(0)));
    });
    char* data = nullptr;
    const int rc = vlk_socket_recv(&pair.server, &data, 0, vlk_deadline_after(RECV_TIMEOUT));
    ASSERT_EQ(static_cast<int>(big.size()) + 5, rc) << vlk_socket_error_text();
    // The comparison is wrapped in EXPECT_TRUE, so a mismatch does not print a megabyte of text.
    EXPECT_TRUE(big == data);
    EXPECT_EQ(BUFFER_KIND_DYNAMIC, pair.server.buffer_kind);

    // The second message may already have arrived during the first receive. It comes back whole
    // only if the framed receive took no byte beyond its announced length.
    EXPECT_EQ(5, vlk_socket_recv(&pair.server, &data, 0, vlk_deadline_after(RECV_TIMEOUT)));
    EXPECT_STREQ("next\n", data);
    EXPECT_EQ(BUFFER_KIND_STATIC, pair.server.buffer_kind);
    // The new receive has given up the dynamic buffer, so a pointer from an earlier receive must
    // not be used after the next one.
    EXPECT_EQ(nullptr, pair.server.dynamic_buffer);
    sender.join();
}

// Nothing ends a plain message of exactly 2047 bytes but more data or the time-out; a
// silent peer likewise runs into the time-out.
TEST(Message, ReceiveTimesOut)
{
    constexpr int TIMEOUT = 2;
    // 2047 bytes fill the static area exactly, so the read is not a short one and does not end the
    // message. For the empty string send_raw sends nothing, which makes the silent peer.
    for (const std::string& sent : {std::string(2047, 'w'), std::string()}) {
        SCOPED_TRACE(sent.size());
        connected_pair_t pair;
        ASSERT_TRUE(connect_pair(&pair, "127.0.0.1"));
        ASSERT_TRUE(send_raw(pair.client.socket, sent));
        const auto start = std::chrono::steady_clock::now();
        char* data = nullptr;
        EXPECT_EQ(FAIL, vlk_socket_recv(&pair.server, &data, 0, vlk_deadline_after(TIMEOUT)));
        const double elapsed = seconds_since(start);
        // Accepts 1.8 to 7 seconds: a little early for differences between clocks, and late for a
        // busy machine.
        EXPECT_GE(elapsed, 0.9 * TIMEOUT);
        EXPECT_LE(elapsed, TIMEOUT + 5.0);
        EXPECT_TRUE(starts_with(vlk_socket_error_text(), "VLK_TCP_READ() failed: [0x")) << vlk_socket_error_text();
    }
}

// Writing to a connection the peer has reset fails with the write error, and does not
// kill the process with SIGPIPE.
TEST(Message, SendToResetConnectionFails)
{
    connected_pair_t pair;
    ASSERT_TRUE(connect_pair(&pair, "127.0.0.1"));
    ASSERT_TRUE(send_raw(pair.client.socket, "unread"));
    // The bytes must have reached the server before it closes, or there would be nothing unread to
    // turn the close into a reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vlk_socket_close(&pair.server); // unread data: the close resets the connection
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const std::string chunk(65536, 'x');
    int rc = SUCCEED;
    // A first send may still succeed, since it just fills local buffers before the reset is
    // noticed. Up to 100 chunks of 64 KiB, about 6.5 MB, are tried until one fails.
    for (int i = 0; i < 100 && rc == SUCCEED; i++)
        rc = vlk_socket_send(&pair.client, chunk.c_str(), 0, vlk_deadline_after(RECV_TIMEOUT));
    EXPECT_EQ(FAIL, rc);
    EXPECT_TRUE(starts_with(vlk_socket_error_text(), "VLK_TCP_WRITE() failed: [0x")) << vlk_socket_error_text();
}

} // namespace

namespace {

// One row for the raw receive, which copies into a buffer of the caller and gives no meaning to
// signatures or NULs.
struct plain_case_t {
    const char* name;
    std::vector<std::string> pieces;
    bool close;
    unsigned flags;
    // May be smaller than what is sent: the rest is read and dropped, and the count returned
    // covers the kept bytes alone.
    size_t size;        // bytes the caller keeps
    std::string kept;   // what comes back, NUL bytes included
    bool last_after_return = false;
};

std::vector<plain_case_t> plain_cases()
{
    // The bytes of a framed header that announces the largest length, with just "body" behind it.
    // All 17 bytes must come back, header included.
    const std::string big_frame = std::string("VLKD\x01", 5) + length_bytes(MAX_FRAMED_MESSAGE) + "body";
    // With flags 0 only the close ends these replies, so a piece as short as "H" does not.
    // RECV_PLAIN_LINE stops after the line feed, which is why the greeting case holds back a
    // further piece that must not be part of the result.
    return {
        // A status line in pieces: no piece of it ends the reply, only the close does.
        {"reply in pieces until close", {"H", "TT", "P/1.1 200 OK\r\n", "\r\nbody"}, true, 0, 100,
         "HTTP/1.1 200 OK\r\n\r\nbody"},
        {"frame signature is only bytes", {big_frame}, true, 0, 100, big_frame},
        {"NUL bytes are kept", {std::string("ab\0cd", 5), std::string(3000, 'e') + std::string(1, '\0') + "f"},
         true, 0, 4000, std::string("ab\0cd", 5) + std::string(3000, 'e') + std::string(1, '\0') + "f"},
        {"kept up to the size", {std::string(5000, 'q')}, true, 0, 100, std::string(100, 'q')},
        {"nothing kept", {"dropped"}, true, 0, 0, ""},
        {"greeting line in pieces", {"SS", "H-2.0-x\r", "\n", "not waited for"}, false, RECV_PLAIN_LINE, 100,
         "SSH-2.0-x\r\n", true},
        {"greeting without line end ends at close", {"22", "0 ok"}, true, RECV_PLAIN_LINE, 100, "220 ok"},
        {"empty connection", {}, true, 0, 100, ""},
    };
}

} // namespace

TEST(PlainReceive, Cases)
{
    for (const plain_case_t& c : plain_cases()) {
        SCOPED_TRACE(c.name);
        connected_pair_t pair;
        ASSERT_TRUE(connect_pair(&pair, "127.0.0.1"));
        std::atomic<bool> returned{false};
        std::thread sender = send_pieces(&pair.client, c.pieces, c.close, c.last_after_return ? &returned : nullptr);
        // One byte more than the receive is told of, and everything set to "#", so that a write
        // past the count can be seen.
        std::vector<char> buffer(c.size + 1, '#');
        // With a size of 0 there is no buffer at all, and the call must still read to the close
        // and return 0.
        const int rc = vlk_socket_recv_plain(&pair.server, c.size > 0 ? buffer.data() : nullptr, c.size, c.flags, vlk_deadline_after(RECV_TIMEOUT));
        returned = true;
        sender.join();
        ASSERT_EQ(static_cast<int>(c.kept.size()), rc) << vlk_socket_error_text();
        EXPECT_EQ(c.kept, std::string(buffer.data(), static_cast<size_t>(rc)));
        // Unlike vlk_socket_recv, this call adds no terminating NUL, so callers have to go by the
        // count.
        EXPECT_EQ('#', buffer[static_cast<size_t>(rc)]) << "no byte past the count is written";
        // The dynamic buffer stays out of use even for replies of several thousand bytes.
        EXPECT_EQ(BUFFER_KIND_STATIC, pair.server.buffer_kind);
    }
}

// The read limit ends a peer that never closes; the time-out ends one that stops sending
// without closing, as a failure.
TEST(PlainReceive, ReadLimitAndTimeOut)
{
    {
        connected_pair_t pair;
        ASSERT_TRUE(connect_pair(&pair, "127.0.0.1"));
        std::atomic<bool> returned{false};
        // The connection stays open and the second piece waits for the return, so nothing but
        // reaching MAX_PLAIN_MESSAGE can end this receive in time.
        std::thread sender =
            send_pieces(&pair.client, {std::string(MAX_PLAIN_MESSAGE, 'x'), "past the limit"}, false, &returned);
        char buffer[16];
        const int rc = vlk_socket_recv_plain(&pair.server, buffer, sizeof(buffer), 0, vlk_deadline_after(RECV_TIMEOUT));
        returned = true;
        sender.join();
        // The whole limit was read, but 16 bytes fit the buffer and are counted.
        EXPECT_EQ(16, rc) << vlk_socket_error_text();
    }
    constexpr int TIMEOUT = 2;
    connected_pair_t pair;
    ASSERT_TRUE(connect_pair(&pair, "127.0.0.1"));
    // A complete HTTP header does not end the reply, because the content is not interpreted. The
    // peer neither closes nor sends more, so the deadline passes.
    ASSERT_TRUE(send_raw(pair.client.socket, "HTTP/1.1 200 OK\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    char buffer[64];
    // The bytes that did arrive do not turn the time-out into a success: the result is FAIL, not
    // their count.
    EXPECT_EQ(FAIL, vlk_socket_recv_plain(&pair.server, buffer, sizeof(buffer), 0, vlk_deadline_after(TIMEOUT)));
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 0.9 * TIMEOUT);
    EXPECT_LE(elapsed, TIMEOUT + 5.0);
    EXPECT_TRUE(starts_with(vlk_socket_error_text(), "VLK_TCP_READ() failed: [0x")) << vlk_socket_error_text();
}
