/*
 * Asks an NTP server for its clock with one UDP datagram and sorts what comes back. ntp_ask
 * resolves the server, binds the source address when one is given and sends the packet built by
 * ntp_make_request. It then loops until the deadline, passing datagrams from the right endpoint to
 * ntp_reply_time, which accepts or refuses them.
 */
#include <chrono>
#include <cstdio>
#include <vector>

#include "vlkcommon/precise_time.h"
#include "vlkcommon/result_codes.h"
#include "vlkcomms/comms.h"
#include "vlkcomms/socket_platform.h"
#include "vlklog/error_text.h"
#include "vlkhandlers/netcheck/net_checks.h"

// The NTP dialogue: one request datagram to the server and its reply, within the time limit.

namespace {

constexpr int NTP_MODE_SERVER = 4;

// Call it right after the failing socket call, before another one can replace the last error.
const char* last_socket_error()
{
    return system_error_text(static_cast<unsigned long>(vlk_socket_last_error()));
}

} // namespace

bool ntp_reply_time(const unsigned char* reply, size_t size, uint64_t* seconds)
{
    // Comes before any field is read, as the time stamp used below occupies bytes 32 to 39.
    if (size < NTP_PACKET_SIZE)
        return false;
    // The low three bits are the mode and the next three the version: 0x1c gives mode 4, version
    // 3. The top two bits are ignored. A request echoed back has mode 3 and is refused.
    const int mode = reply[0] & 0x07;
    const int version = (reply[0] >> 3) & 0x07;
    const int stratum = reply[1];
    if (mode != NTP_MODE_SERVER || version < 1 || version > 4 || stratum < 1 || stratum > 15)
        return false;
    // A time before 1970 has no value in seconds since then.
    const double t = ntp_read_timestamp(reply + 32);
    // A stamp of 2208988860 passes and gives 60.
    if (t <= NTP_UNIX_OFFSET)
        return false;
    *seconds = static_cast<uint64_t>(t - NTP_UNIX_OFFSET);
    return true;
}

int ntp_ask(const char* source_ip, const char* host, uint16_t port, int timeout, uint64_t* seconds)
{
    if (vlk_socket_startup() != SUCCEED)
        return FAIL;
    // The steady clock keeps a change of system time from stretching or cutting the wait. It
    // starts before the name lookup, so a slow lookup leaves less time for the reply.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    char service[8];
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    std::vector<vlk_sockaddr_t> servers;
    if (vlk_sock_resolve(host, service, 0, &servers) != 0 || servers.empty()) {
        vlk_socket_set_error("cannot resolve [%s]", host);
        return FAIL;
    }
    // Only the first address is tried. This is a reference into servers, which must stay unchanged
    // until the function returns.
    const vlk_sockaddr_t& server = servers.front();
    unique_sock_t handle(vlk_sock_create_datagram(&server));
    if (!handle) {
        vlk_socket_set_error("cannot create socket [[%s]:%d]: %s", host, static_cast<int>(port), last_socket_error());
        return FAIL;
    }
    // Bound before sending, because the first send on an unbound socket makes the system choose
    // the local address.
    if (source_ip != nullptr) {
        std::vector<vlk_sockaddr_t> sources;
        if (vlk_sock_resolve(source_ip, nullptr, RESOLVE_NUMERIC_HOST, &sources) != 0 || sources.empty()) {
            vlk_socket_set_error("invalid source IP address [%s]", source_ip);
            return FAIL;
        }
        if (vlk_sock_bind(handle.get(), &sources.front()) != SUCCEED) {
            vlk_socket_set_error("bind() failed: %s", last_socket_error());
            return FAIL;
        }
    }

    unsigned char request[NTP_PACKET_SIZE];
    ntp_make_request(time_ntp_epoch(), request);
    if (vlk_sock_send_to(handle.get(), request, sizeof(request), &server) != static_cast<long long>(sizeof(request))) {
        vlk_socket_set_error("cannot send to [[%s]:%d]: %s", host, static_cast<int>(port), last_socket_error());
        return FAIL;
    }
    // Only a server's reply from the address and port asked counts; anything else that
    // arrives meanwhile is passed over and the wait goes on.
    for (;;) {
        // Worked out anew on each pass, so stray datagrams cannot extend the wait. Rounding up
        // turns a remaining 0.4 ms into 1 instead of 0, which would give up early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || vlk_sock_wait(handle.get(), WAIT_READABLE, static_cast<int>(left)) == TIMEOUT_ERROR) {
            vlk_socket_set_error("no NTP reply from [[%s]:%d] within %d seconds", host, static_cast<int>(port),
                                 timeout);
            return FAIL;
        }
        // Twice the basic packet leaves room for a reply with extra fields; ntp_reply_time looks
        // at the first 48 bytes only.
        unsigned char reply[NTP_PACKET_SIZE * 2];
        vlk_sockaddr_t from;
        const long long got = vlk_sock_recv_from(handle.get(), reply, sizeof(reply), &from);
        if (got < 0) {
            vlk_socket_set_error("cannot receive from [[%s]:%d]: %s", host, static_cast<int>(port),
                                 last_socket_error());
            return FAIL;
        }
        // *seconds is written only when the reply is accepted, so a refused datagram leaves it
        // untouched.
        if (vlk_sockaddr_same_endpoint(&from, &server) && ntp_reply_time(reply, static_cast<size_t>(got), seconds))
            return SUCCEED;
    }
}
