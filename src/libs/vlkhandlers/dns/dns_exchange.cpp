#include <algorithm>
#include <cstdio>
#include <random>

#include "vlkcommon/result_codes.h"
#include "vlkcomms/comms.h"
#include "vlkcomms/socket_platform.h"
#include "vlkhandlers/dns/dns_message.h"

// The exchange with one named DNS server. Every wait is bounded by what is left of the
// request's deadline, so that a server that never answers, or that drips its answer, holds
// the request no longer than the deadline.

namespace {

// How often a wait on one server looks whether it refused the query.
constexpr int REFUSAL_CHECK_MS = 100;

int ms_left(dns_clock_t::time_point deadline)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - dns_clock_t::now()).count();
    return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

bool server_address(const dns_ip4_t& server, uint16_t port, unsigned flags, vlk_sockaddr_t* address)
{
    char host[16];
    std::snprintf(host, sizeof(host), "%u.%u.%u.%u", server[0], server[1], server[2], server[3]);
    char service[8];
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    std::vector<vlk_sockaddr_t> addresses;
    if (vlk_sock_resolve(host, service, RESOLVE_NUMERIC_HOST | flags, &addresses) != 0 || addresses.empty())
        return false;
    *address = addresses.front();
    return true;
}

// The answer to the query: the same id, and the response bit set.
bool answers(const unsigned char* reply, size_t size, const std::vector<unsigned char>& query)
{
    return size >= DNS_HEADER_SIZE && reply[0] == query[0] && reply[1] == query[1] && (reply[2] & 0x80) != 0;
}

// Reads exactly size bytes before the deadline.
bool read_exactly(vlk_sock_handle_t handle, unsigned char* buffer, size_t size, dns_clock_t::time_point deadline)
{
    size_t got = 0;
    while (got < size) {
        const int left = ms_left(deadline);
        if (left == 0 || vlk_sock_wait(handle, WAIT_READABLE, left) != SUCCEED)
            return false;
        const long long n = vlk_sock_recv(handle, buffer + got, size - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// An answer that says this server cannot help (server failure, not implemented, refused): another
// server may still answer.
bool lame(const unsigned char* reply)
{
    const int rcode = reply[3] & 0x0f;
    return rcode == 2 || rcode == 4 || rcode == 5;
}

// UDP: tries of `timeout` seconds each, the last one cut at the deadline. Each try asks every
// server at once and takes the first answer, passing over a lame one while another server may
// still answer. The index of the server that answered with the answer, or DNS_QUERY_FAILED.
// One server is asked from a socket connected to it: only then does every system (Winsock
// among them) report its refused port, which ends the query at once instead of at the deadline.
int udp_exchange(const std::vector<vlk_sockaddr_t>& servers, const std::vector<unsigned char>& query, int timeout,
                 int count, dns_clock_t::time_point deadline, std::vector<unsigned char>* answer)
{
    unique_sock_t handle(vlk_sock_create_datagram(&servers.front()));
    if (!handle)
        return DNS_QUERY_FAILED;
    const bool connected = servers.size() == 1;
    if (connected && vlk_sock_connect_datagram(handle.get(), &servers.front()) != SUCCEED)
        return DNS_QUERY_FAILED;
    answer->resize(DNS_MESSAGE_SIZE);
    for (int attempt = 0; attempt < count && dns_clock_t::now() < deadline; ++attempt) {
        for (const vlk_sockaddr_t& server : servers) {
            const long long sent = connected ? vlk_sock_send(handle.get(), query.data(), query.size())
                                             : vlk_sock_send_to(handle.get(), query.data(), query.size(), &server);
            if (sent != static_cast<long long>(query.size()))
                return DNS_QUERY_FAILED;
        }
        std::vector<bool> lame_servers(servers.size());
        size_t lame_count = 0;
        const auto until = std::min(deadline, dns_clock_t::now() + std::chrono::seconds(timeout));
        for (;;) {
            const int left = ms_left(until);
            if (left == 0)
                break; // this try is over
            // Where a refusal wakes no wait (Wine's Winsock only sets SO_ERROR), the connected
            // socket's wait goes in slices and the refusal is looked for after each.
            const int slice = connected ? std::min(left, REFUSAL_CHECK_MS) : left;
            const int waited = vlk_sock_wait(handle.get(), WAIT_READABLE, slice);
            if (waited != SUCCEED) {
                if (connected && vlk_sock_datagram_refused(handle.get()))
                    return DNS_QUERY_FAILED;
                if (waited == TIMEOUT_ERROR && slice < left)
                    continue;
                break; // this try is over
            }
            vlk_sockaddr_t from = servers.front();
            const long long got = connected ? vlk_sock_recv(handle.get(), answer->data(), DNS_MESSAGE_SIZE)
                                            : vlk_sock_recv_from(handle.get(), answer->data(), DNS_MESSAGE_SIZE, &from);
            if (got < 0) {
                if (!connected)
                    continue; // one of them refused: the others may still answer
                if (!vlk_sock_would_block() || vlk_sock_datagram_refused(handle.get()))
                    return DNS_QUERY_FAILED; // refused
                continue; // woken with nothing to read
            }
            // Anything that is not the answer to this query from a server asked is passed over.
            if (!answers(answer->data(), static_cast<size_t>(got), query))
                continue;
            for (size_t i = 0; i < servers.size(); ++i) {
                if (!vlk_sockaddr_same_endpoint(&from, &servers[i]))
                    continue;
                if (lame(answer->data())) {
                    if (!lame_servers[i]) {
                        lame_servers[i] = true;
                        ++lame_count;
                    }
                    if (lame_count < servers.size())
                        break; // another server may still answer
                }
                answer->resize(static_cast<size_t>(got));
                return static_cast<int>(i);
            }
        }
    }
    return DNS_QUERY_FAILED;
}

} // namespace

uint16_t dns_query_id()
{
    thread_local std::mt19937 ids{std::random_device{}()};
    return static_cast<uint16_t>(ids() & 0xffff);
}

int dns_tcp_exchange(const dns_ip4_t& server, uint16_t port, const std::vector<unsigned char>& query,
                     dns_clock_t::time_point deadline, std::vector<unsigned char>* answer)
{
    if (vlk_socket_startup() != SUCCEED || query.size() > DNS_MESSAGE_SIZE)
        return DNS_QUERY_FAILED;
    vlk_sockaddr_t address;
    if (!server_address(server, port, RESOLVE_STREAM, &address))
        return DNS_QUERY_FAILED;
    unique_sock_t handle(vlk_sock_create(&address));
    if (!handle)
        return DNS_QUERY_FAILED;
    bool pending = false;
    if (vlk_sock_connect_start(handle.get(), &address, &pending) != SUCCEED)
        return DNS_QUERY_FAILED;
    if (pending) {
        const int left = ms_left(deadline);
        if (left == 0 || vlk_sock_wait(handle.get(), WAIT_WRITABLE, left) != SUCCEED ||
            vlk_sock_connect_result(handle.get()) != SUCCEED)
            return DNS_QUERY_FAILED;
    }
    if (vlk_sock_set_blocking(handle.get()) != SUCCEED)
        return DNS_QUERY_FAILED;

    std::vector<unsigned char> message;
    message.push_back(static_cast<unsigned char>(query.size() >> 8));
    message.push_back(static_cast<unsigned char>(query.size() & 0xff));
    message.insert(message.end(), query.begin(), query.end());
    size_t sent = 0;
    while (sent < message.size()) {
        const int left = ms_left(deadline);
        if (left == 0 || vlk_sock_wait(handle.get(), WAIT_WRITABLE, left) != SUCCEED)
            return DNS_QUERY_FAILED;
        const long long n = vlk_sock_send_some(handle.get(), message.data() + sent, message.size() - sent);
        if (n < 0)
            return DNS_QUERY_FAILED;
        sent += static_cast<size_t>(n);
    }

    unsigned char length[2];
    if (!read_exactly(handle.get(), length, sizeof(length), deadline))
        return DNS_QUERY_FAILED;
    answer->resize(static_cast<size_t>(length[0]) << 8 | length[1]);
    if (!read_exactly(handle.get(), answer->data(), answer->size(), deadline) ||
        !answers(answer->data(), answer->size(), query))
        return DNS_QUERY_FAILED;
    return 0;
}

int dns_ask_servers(const std::vector<dns_endpoint_t>& servers, const std::string& zone, int type, int timeout,
                    int count, std::vector<dns_record_t>* records)
{
    const auto start = dns_clock_t::now();
    const auto deadline = dns_deadline(start, timeout * count);
    if (servers.empty() || vlk_socket_startup() != SUCCEED)
        return DNS_QUERY_FAILED;
    std::vector<unsigned char> query;
    if (!dns_make_query(dns_query_id(), zone, type, &query))
        return DNS_QUERY_FAILED;
    std::vector<vlk_sockaddr_t> addresses(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
        if (!server_address(servers[i].address, servers[i].port, 0, &addresses[i]))
            return DNS_QUERY_FAILED;
    }
    std::vector<unsigned char> answer;
    const int answered = udp_exchange(addresses, query, timeout, count, deadline, &answer);
    if (answered < 0)
        return DNS_QUERY_FAILED;
    // A truncated answer is asked again over TCP of the server that gave it, in what is left
    // of the same deadline.
    const dns_endpoint_t& server = servers[static_cast<size_t>(answered)];
    if (dns_truncated(answer.data(), answer.size()) &&
        dns_tcp_exchange(server.address, server.port, query, deadline, &answer) != 0)
        return DNS_QUERY_FAILED;
    return dns_parse_answer(answer.data(), answer.size(), records);
}

int dns_ask_server(const dns_request_t& request, uint16_t port, std::vector<dns_record_t>* records)
{
    if (!request.server)
        return DNS_QUERY_FAILED;
    const int timeout = request.timeout > 0 ? request.timeout : DNS_DEFAULT_TIMEOUT;
    const int count = request.count > 0 ? request.count : DNS_DEFAULT_COUNT;
    return dns_ask_servers({{*request.server, port}}, request.zone, request.type, timeout, count, records);
}
