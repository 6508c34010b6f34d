// The smallest passive-check server we can write: the yardstick the agent's listener is measured
// against. A few threads block in accept() on one shared listening socket; each serves one
// request per connection (a framed message or one line), writes the framed reply "1" and closes.
//
//   reference_server [-a address] [-p port] [-t threads]
//
// It prints "listening on <address>:<port>" once the socket is open (port 0 picks a free one) and
// runs until SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char FRAME_SIGNATURE[] = {'V', 'L', 'K', 'D', 0x01};
constexpr size_t FRAME_SIGNATURE_SIZE = sizeof(FRAME_SIGNATURE);
constexpr size_t FRAME_HEADER_SIZE = FRAME_SIGNATURE_SIZE + 8;
// A request is an item key; longer ones are not what this server is for.
constexpr size_t MAX_REQUEST = 65536;
constexpr int RECEIVE_TIMEOUT_SECONDS = 3;

// Reads until one whole request is in: a frame's full payload, or a line feed for plain text,
// or the peer's end of stream. Returns false on a receive error.
bool read_request(int fd)
{
    std::vector<char> buffer(MAX_REQUEST);
    size_t received = 0;
    while (received < buffer.size()) {
        ssize_t n = recv(fd, buffer.data() + received, buffer.size() - received, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        received += static_cast<size_t>(n);

        if (received >= FRAME_SIGNATURE_SIZE && std::memcmp(buffer.data(), FRAME_SIGNATURE, FRAME_SIGNATURE_SIZE) == 0) {
            if (received < FRAME_HEADER_SIZE)
                continue;
            uint64_t length = 0;
            for (int i = 7; i >= 0; --i)
                length = (length << 8) | static_cast<unsigned char>(buffer[FRAME_SIGNATURE_SIZE + i]);
            if (received - FRAME_HEADER_SIZE >= length)
                return true;
        } else if (std::memchr(buffer.data(), '\n', received) != nullptr) {
            return true;
        }
    }
    return true;
}

bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void serve(int listen_fd)
{
    static constexpr char reply[] = {'V', 'L', 'K', 'D', 0x01, 1, 0, 0, 0, 0, 0, 0, 0, '1'};
    timeval timeout{RECEIVE_TIMEOUT_SECONDS, 0};

    for (;;) {
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            std::perror("accept");
            return;
        }
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        if (read_request(fd))
            write_all(fd, reply, sizeof(reply));
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: reference_server [-a address] [-p port] [-t threads]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string address = "127.0.0.1";
    int port = 0;
    int threads = 8;
    for (int opt; (opt = getopt(argc, argv, "a:p:t:")) != -1;) {
        switch (opt) {
        case 'a': address = optarg; break;
        case 'p': port = std::atoi(optarg); break;
        case 't': threads = std::atoi(optarg); break;
        default: usage();
        }
    }
    if (threads < 1 || port < 0 || port > 65535)
        usage();

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        std::fprintf(stderr, "reference_server: not an IPv4 address: %s\n", address.c_str());
        return 1;
    }

    int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0
        || listen(listen_fd, SOMAXCONN) != 0) {
        std::perror("reference_server: listen");
        return 1;
    }
    socklen_t sa_size = sizeof(sa);
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&sa), &sa_size);
    std::printf("listening on %s:%d\n", address.c_str(), ntohs(sa.sin_port));
    std::fflush(stdout);

    // The worker threads inherit a blocked SIGINT/SIGTERM; the main thread waits for them and
    // ends the process, so a worker is never torn out of a half-written reply by a handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    for (int i = 0; i < threads; ++i)
        std::thread(serve, listen_fd).detach();

    int received_signal = 0;
    sigwait(&stop_signals, &received_signal);
    // The listening socket stays open: the workers are still blocked in accept() on it, and
    // ending the process closes it for them.
    return 0;
}
