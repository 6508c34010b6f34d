#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "comms_fixture.h"
#include "vlkcomms/comms.h"
#include "vlkcomms/socket_platform.h"
#include "vlkcommon/result_codes.h"

// Peers that keep a connection busy without ever finishing a message: the time-out limits the
// whole message, so they cost at most that time.

namespace {

constexpr int TIMEOUT = 2;
// Room for a loaded machine, the sanitizers and Wine.
constexpr double MARGIN = 4.0;

// Writes `head` at once, then the bytes of `tail` one at a time with a pause after each, until
// they are all out, a send fails (the reader has closed) or `stop` is set.
std::thread drip(vlk_sock_handle_t handle, std::string head, std::string tail, std::atomic<bool>* stop)
{
    return std::thread([handle, head = std::move(head), tail = std::move(tail), stop]() {
        if (!send_raw(handle, head))
            return;
        for (const char c : tail) {
            if (stop->load() || vlk_sock_send(handle, &c, 1) != 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
}

// A peer that sends one byte every 200 ms, for far longer than the time-out, gets the read
// error once the time-out of the whole message has passed.
TEST(SlowPeer, DrippingSenderFailsAfterTheTimeout)
{
    struct drip_case_t {
        const char* name;
        std::string head;
        std::string tail;
        unsigned flags;
    };
    const std::string frame = framed(std::string(60, 'f'));
    const drip_case_t cases[] = {
        // The header itself drips: signature, then length, then payload.
        {"framed", "", frame, 0},
        // The check list of the active checks is read to the close.
        {"framed payload until close", frame.substr(0, 13), frame.substr(13), RECV_UNTIL_CLOSE},
        // Short reads do not end a "<req>" message before its end tag.
        {"plain req", "<req>", std::string(60, 'r'), 0},
        {"plain until close", "HTTP/", std::string(60, 'h'), RECV_UNTIL_CLOSE},
    };
    for (const drip_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        connected_pair_t pair;
        ASSERT_TRUE(connect_pair(&pair, "127.0.0.1"));
        std::atomic<bool> stop{false};
        std::thread sender = drip(pair.client.socket, c.head, c.tail, &stop);

        const auto start = std::chrono::steady_clock::now();
        char* data = nullptr;
        const int rc = vlk_socket_recv(&pair.server, &data, c.flags, vlk_deadline_after(TIMEOUT));
        const double elapsed = seconds_since(start);
        stop = true;
        sender.join();

        EXPECT_EQ(FAIL, rc) << "received " << rc << " bytes in " << elapsed << " s";
        EXPECT_GE(elapsed, 0.9 * TIMEOUT);
        EXPECT_LE(elapsed, TIMEOUT + MARGIN);
        EXPECT_TRUE(starts_with(vlk_socket_error_text(), "VLK_TCP_READ() failed: [0x")) << vlk_socket_error_text();
    }
}

// A reader that keeps taking a little data never lets a large send finish in time: the send
// fails once the time-out of the whole message has passed.
TEST(SlowPeer, SlowReaderFailsTheSendAfterTheTimeout)
{
    connected_pair_t pair;
    ASSERT_TRUE(connect_pair(&pair, "127.0.0.1"));
    std::atomic<bool> stop{false};
    const vlk_sock_handle_t reader_end = pair.client.socket;
    std::thread reader([reader_end, &stop]() {
        // Bounded: 64 KiB every 100 ms for at most 30 s.
        char buffer[65536];
        for (int i = 0; i < 300 && !stop.load(); i++) {
            if (vlk_sock_recv(reader_end, buffer, sizeof(buffer)) <= 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    const std::string big(64 << 20, 'r');
    const auto start = std::chrono::steady_clock::now();
    const int rc = vlk_socket_send(&pair.server, big.c_str(), SEND_WITH_HEADER, vlk_deadline_after(TIMEOUT));
    const double elapsed = seconds_since(start);
    stop = true;
    vlk_socket_close(&pair.server); // the reader sees the end of the stream
    reader.join();

    EXPECT_EQ(FAIL, rc);
    EXPECT_GE(elapsed, 0.9 * TIMEOUT);
    EXPECT_LE(elapsed, TIMEOUT + MARGIN);
    EXPECT_TRUE(starts_with(vlk_socket_error_text(), "VLK_TCP_WRITE() failed: [0x")) << vlk_socket_error_text();
}

// A frame at the size limit is received into one buffer of the announced size (not grown by
// doubling past it), and that buffer is given back when the caller is done with the message.
TEST(SlowPeer, LargestFrameIsOneAllocationGivenBackAfterUse)
{
    connected_pair_t pair;
    ASSERT_TRUE(connect_pair(&pair, "127.0.0.1"));
    const std::string payload(MAX_FRAMED_MESSAGE, 'm');
    std::thread sender([&]() {
        EXPECT_EQ(SUCCEED, vlk_socket_send(&pair.client, payload.c_str(), SEND_WITH_HEADER, vlk_deadline_after(60)));
    });
    char* data = nullptr;
    const int rc = vlk_socket_recv(&pair.server, &data, 0, vlk_deadline_after(60));
    sender.join();

    ASSERT_EQ(static_cast<int>(MAX_FRAMED_MESSAGE) + 5, rc) << vlk_socket_error_text();
    EXPECT_EQ(BUFFER_KIND_DYNAMIC, pair.server.buffer_kind);
    EXPECT_EQ(MAX_FRAMED_MESSAGE + 1, pair.server.dynamic_size);
    EXPECT_EQ(data, pair.server.dynamic_buffer);

    vlk_socket_release_buffer(&pair.server);
    EXPECT_EQ(nullptr, pair.server.dynamic_buffer);
    EXPECT_EQ(0u, pair.server.dynamic_size);
    EXPECT_EQ(BUFFER_KIND_STATIC, pair.server.buffer_kind);
}

} // namespace
