// Load client for passive checks: C concurrent clients, each opening one connection per request
// (as a monitoring server does), sending the request, reading the reply until the server closes
// and checking it. Runs for a bounded time or a bounded number of requests and prints one line:
//
//   clients=8 requests=123456 errors=0 seconds=5.000 rate=24691.2 p50_ms=0.210 p99_ms=0.800 max_ms=3.100
//
// Latency is from the start of connect() to the server's end of stream, for answered requests.
//
//   load_client [-a address] -p port [-c clients] [-d seconds | -n requests]
//               [-m framed|plain|nrpe] [-k key] [-e expected] [-t timeout_ms]
//
// -m nrpe speaks the version 2 packet protocol of Debian's NRPE daemon without TLS (run it with
// -n); the key is then the command name and the expected text the start of the command's output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

// The mode selects the request layout and the reply check. PLAIN changes only the request: its
// reply must be a frame, as with FRAMED.
enum class request_mode_t { FRAMED, PLAIN, NRPE };

struct options_t {
    std::string address = "127.0.0.1";
    int port = 0;
    int clients = 1;
    double seconds = 5.0;
    long long requests = 0;  // 0: run for `seconds`
    request_mode_t mode = request_mode_t::FRAMED;
    std::string key = "agent.ping";
    std::string expected = "1";
    int timeout_ms = 5000;
};

// One per client thread. Only that thread writes it and main reads it after the join, so it needs
// no lock. Failed requests add to errors and leave no latency.
struct client_stats_t {
    std::vector<uint32_t> latencies_us;
    long long errors = 0;
    std::string first_error;
};

constexpr char FRAME_SIGNATURE[] = {'V', 'L', 'K', 'D', 0x01};
// 5 signature bytes and an 8-byte length make 13. The signature is an array without a terminating
// NUL, so sizeof gives exactly 5.
constexpr size_t FRAME_HEADER_SIZE = sizeof(FRAME_SIGNATURE) + 8;
constexpr size_t MAX_REPLY = 1 << 20;

// NRPE version 2 packet: version, type, CRC-32, result code, 1024-byte buffer, 2 bytes of
// structure padding; all numbers in network order, the CRC taken with its own field zeroed.
constexpr size_t NRPE_PACKET_SIZE = 1036;
// 2 (version) + 2 (type) + 4 (CRC) + 2 (result code) = 10, and 10 + 1024 + 2 gives the packet size
// of 1036.
constexpr size_t NRPE_BUFFER_OFFSET = 10;
constexpr size_t NRPE_BUFFER_SIZE = 1024;
constexpr uint16_t NRPE_VERSION_2 = 2;
constexpr uint16_t NRPE_QUERY = 1;
constexpr uint16_t NRPE_RESPONSE = 2;

// Table-driven CRC-32, one lookup per byte. The table is built on the first call, and as a static
// local it is initialised only once even with several threads. Empty input gives 0, since the
// start value and the final XOR cancel out.
uint32_t crc32(const unsigned char* data, size_t size)
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Stores the high byte first, so 2 becomes 00 02. The string must already reach past at + 1, as
// nothing is appended.
void put_u16(std::string& out, size_t at, uint16_t v)
{
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v & 0xFF);
}

// Builds the bytes once for the whole run; the clients all send the same string.
std::string build_request(const options_t& options)
{
    switch (options.mode) {
    case request_mode_t::FRAMED: {
        std::string frame(FRAME_SIGNATURE, sizeof(FRAME_SIGNATURE));
        uint64_t length = options.key.size();
        // The length goes out low byte first: the 10 characters of "agent.ping" give 0A and seven
        // zero bytes.
        for (int i = 0; i < 8; ++i)
            frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
        return frame + options.key;
    }
    case request_mode_t::PLAIN:
        return options.key + "\n";
    case request_mode_t::NRPE: {
        // The zero fill leaves the CRC field at 0 for the calculation below and ends the command
        // name with a NUL.
        std::string packet(NRPE_PACKET_SIZE, '\0');
        put_u16(packet, 0, NRPE_VERSION_2);
        put_u16(packet, 2, NRPE_QUERY);
        // Replaces as many bytes as the key has, so the packet keeps its size. parse_options
        // limits the key to 1023 bytes here, which leaves room for the NUL.
        packet.replace(NRPE_BUFFER_OFFSET, options.key.size(), options.key);
        // Has to follow the other fields, because the sum covers the whole packet.
        uint32_t crc = crc32(reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
        // Shifts of 24, 16, 8 and 0 put the highest byte first, at offsets 4 to 7.
        for (int i = 0; i < 4; ++i)
            packet[4 + i] = static_cast<char>((crc >> (8 * (3 - i))) & 0xFF);
        return packet;
    }
    }
    return {};
}

// Checks a complete reply; returns an empty text when it is the expected answer.
std::string check_reply(const options_t& options, const std::string& reply)
{
    if (options.mode == request_mode_t::NRPE) {
        if (reply.size() < NRPE_PACKET_SIZE)
            return "short NRPE reply of " + std::to_string(reply.size()) + " bytes";
        // Without the casts to unsigned char, a byte of 0x80 or more could be sign-extended and
        // spoil the number.
        auto type = static_cast<uint16_t>((static_cast<unsigned char>(reply[2]) << 8) | static_cast<unsigned char>(reply[3]));
        if (type != NRPE_RESPONSE)
            return "NRPE reply of type " + std::to_string(type);
        // strnlen stops at the end of the buffer field when the output has no NUL.
        std::string text(reply.data() + NRPE_BUFFER_OFFSET, strnlen(reply.data() + NRPE_BUFFER_OFFSET, NRPE_BUFFER_SIZE));
        // Only the start has to match: "OK" accepts "OK - done", while an output shorter than the
        // expected text fails.
        if (text.compare(0, options.expected.size(), options.expected) != 0)
            return "unexpected NRPE output [" + text + "]";
        return {};
    }
    // The size test comes first so that the comparison and the length bytes read below stay inside
    // the reply.
    if (reply.size() < FRAME_HEADER_SIZE || std::memcmp(reply.data(), FRAME_SIGNATURE, sizeof(FRAME_SIGNATURE)) != 0)
        return "reply of " + std::to_string(reply.size()) + " bytes is not a frame";
    uint64_t length = 0;
    // Goes from the last length byte to the first, since the lowest one is sent first: 01 and
    // seven zeros give 1.
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | static_cast<unsigned char>(reply[sizeof(FRAME_SIGNATURE) + i]);
    std::string payload = reply.substr(FRAME_HEADER_SIZE);
    // The payload must have exactly the announced length, so both a cut-off reply and extra bytes
    // after the frame are errors.
    if (length != payload.size())
        return "frame length " + std::to_string(length) + " but " + std::to_string(payload.size()) + " payload bytes";
    if (payload != options.expected)
        return "unexpected reply [" + payload + "]";
    return {};
}

// One request on a fresh connection. Returns an empty text on success.
std::string one_request(const options_t& options, const sockaddr_in& server, const std::string& request)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("socket: ") + std::strerror(errno);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit
    // holds for each socket call, not for the request as a whole, so a reply that arrives in
    // pieces may take longer.
    timeval timeout{options.timeout_ms / 1000, (options.timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

    std::string error;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
        // A blocking connect cut short by the send time-out reports EINPROGRESS.
        error = errno == EINPROGRESS ? "connect: timed out after " + std::to_string(options.timeout_ms) + " ms"
                                     : std::string("connect: ") + std::strerror(errno);
    } else if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        error = std::string("send: ") + std::strerror(errno);
    } else {
        std::string reply;
        char buffer[4096];
        // The reply has no end until the server closes the connection, so a server that keeps it
        // open runs into the receive time-out.
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = std::string("recv: ") + std::strerror(errno);
                break;
            }
            // A piece that would take the reply past MAX_REPLY is dropped, and what was read
            // before it goes to check_reply.
            if (n == 0 || reply.size() + static_cast<size_t>(n) > MAX_REPLY)
                break;
            reply.append(buffer, static_cast<size_t>(n));
        }
        if (error.empty())
            error = check_reply(options, reply);
    }
    // Every path after a successful socket() comes through here, so the descriptor is closed
    // exactly once.
    close(fd);
    return error;
}

// Body of one client thread: sends requests one after another until the shared count or the
// deadline ends the run. With a request count set, the deadline is not looked at.
void run_client(const options_t& options, const sockaddr_in& server, const std::string& request,
                bench_clock::time_point deadline, std::atomic<long long>& remaining, client_stats_t& stats)
{
    for (;;) {
        if (options.requests > 0) {
            // fetch_sub returns the value before the subtraction. With 3 requests the calls see 3,
            // 2 and 1 and go on, and the next sees 0 and stops. Failed requests use up the count
            // too.
            if (remaining.fetch_sub(1) <= 0)
                return;
        } else if (bench_clock::now() >= deadline) {
            return;
        }
        // The span covers the whole of one_request, including the reply check and the close.
        auto start = bench_clock::now();
        std::string error = one_request(options, server, request);
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(bench_clock::now() - start).count();
        if (error.empty()) {
            // Caps the value so that it fits 32 bits, which hold about 71 minutes in microseconds.
            stats.latencies_us.push_back(static_cast<uint32_t>(std::min<long long>(elapsed, UINT32_MAX)));
        } else {
            // Tests the count before raising it, so only the first failure keeps its text.
            if (stats.errors++ == 0)
                stats.first_error = error;
        }
    }
}

double percentile_ms(const std::vector<uint32_t>& sorted, double fraction)
{
    if (sorted.empty())
        return 0.0;
    // Nearest rank: the smallest value with at least `fraction` of the samples at or below it.
    auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    // Keeps the index valid: a fraction of 0 would give rank 0, and rank - 1 would wrap around.
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1] / 1000.0;
}

// Does not return, so callers need no break or return after it.
[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: load_client [-a address] -p port [-c clients] [-d seconds | -n requests]\n"
                 "                   [-m framed|plain|nrpe] [-k key] [-e expected] [-t timeout_ms]\n");
    std::exit(2);
}

options_t parse_options(int argc, char** argv)
{
    options_t options;
    for (int opt; (opt = getopt(argc, argv, "a:p:c:d:n:m:k:e:t:")) != -1;) {
        switch (opt) {
        case 'a': options.address = optarg; break;
        case 'p': options.port = std::atoi(optarg); break;
        case 'c': options.clients = std::atoi(optarg); break;
        case 'd': options.seconds = std::atof(optarg); break;
        case 'n': options.requests = std::atoll(optarg); break;
        case 'm':
            if (std::strcmp(optarg, "framed") == 0)
                options.mode = request_mode_t::FRAMED;
            else if (std::strcmp(optarg, "plain") == 0)
                options.mode = request_mode_t::PLAIN;
            else if (std::strcmp(optarg, "nrpe") == 0)
                options.mode = request_mode_t::NRPE;
            else
                usage();
            break;
        case 'k': options.key = optarg; break;
        case 'e': options.expected = optarg; break;
        case 't': options.timeout_ms = std::atoi(optarg); break;
        default: usage();
        }
    }
    // atoi gives 0 for text that is not a number, so such a port, client count or time-out is
    // turned down here as well.
    if (options.port <= 0 || options.port > 65535 || options.clients < 1 || options.seconds <= 0
        || options.requests < 0 || options.timeout_ms < 1)
        usage();
    // Keeps the command and its NUL inside the packet buffer; build_request relies on this.
    if (options.mode == request_mode_t::NRPE && options.key.size() >= NRPE_BUFFER_SIZE)
        usage();
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    options_t options = parse_options(argc, argv);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(options.port));
    // Takes numeric IPv4 addresses only; host names are not resolved.
    if (inet_pton(AF_INET, options.address.c_str(), &server.sin_addr) != 1) {
        std::fprintf(stderr, "load_client: not an IPv4 address: %s\n", options.address.c_str());
        return 2;
    }

    const std::string request = build_request(options);
    // Has its full size before any thread starts, because each thread holds a reference to its
    // element and growing the vector would move them.
    std::vector<client_stats_t> stats(static_cast<size_t>(options.clients));
    std::atomic<long long> remaining{options.requests};

    auto start = bench_clock::now();
    auto deadline = start + std::chrono::duration_cast<bench_clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    // std::thread copies its arguments, so the wrappers are needed to pass references. What they
    // refer to lives in main until the joins below.
    for (auto& s : stats)
        threads.emplace_back(run_client, std::cref(options), std::cref(server), std::cref(request), deadline,
                             std::ref(remaining), std::ref(s));
    for (auto& t : threads)
        t.join();
    // Taken after the joins, so it includes requests that were still running at the deadline and
    // can exceed the -d value.
    double seconds = std::chrono::duration<double>(bench_clock::now() - start).count();

    std::vector<uint32_t> all;
    long long errors = 0;
    std::string first_error;
    for (auto& s : stats) {
        all.insert(all.end(), s.latencies_us.begin(), s.latencies_us.end());
        errors += s.errors;
        // Keeps the first error in client order, which need not be the earliest in time.
        if (first_error.empty())
            first_error = s.first_error;
    }
    // percentile_ms and the maximum, read from the last element, both need the sorted order.
    std::sort(all.begin(), all.end());

    // requests and rate count successful requests only; failed ones appear under errors.
    std::printf("clients=%d requests=%zu errors=%lld seconds=%.3f rate=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
                options.clients, all.size(), errors, seconds, static_cast<double>(all.size()) / seconds,
                percentile_ms(all, 0.50), percentile_ms(all, 0.99), all.empty() ? 0.0 : all.back() / 1000.0);
    // Sends the result line out before the error text, also when stdout is a buffered pipe.
    std::fflush(stdout);
    if (!first_error.empty())
        std::fprintf(stderr, "load_client: %lld failed requests, first: %s\n", errors, first_error.c_str());
    return 0;
}
