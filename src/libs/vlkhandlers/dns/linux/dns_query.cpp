#include "vlkhandlers/dns/dns_items.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netdb.h>
#include <resolv.h>

#include <cstring>
#include <vector>

#include "vlkcommon/unique_handle.h"
#include "vlkhandlers/dns/dns_message.h"

namespace {

// A resolver state of its own for every query, so that concurrent checks neither share the
// process-wide one nor see each other's server list.
struct res_state_traits {
    using value_type = res_state;
    static constexpr value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { res_nclose(v); }
};
using unique_res_state_t = unique_handle_t<res_state_traits>;

// The system's resolvers: the C library asks them over UDP with their own time-out and tries.
// Its fallback to TCP after a truncated answer has no time limit, so it is turned off and the
// agent asks the same servers over TCP itself, within the time the resolver would have taken
// in all (never past Timeout).
int ask_system_resolvers(const dns_request_t& request, std::vector<dns_record_t>* records)
{
    const auto start = dns_clock_t::now();
    struct __res_state storage;
    std::memset(&storage, 0, sizeof(storage));
    if (res_ninit(&storage) != 0)
        return storage.res_h_errno != 0 ? storage.res_h_errno : NO_RECOVERY;
    const unique_res_state_t state(&storage);
    storage.options |= RES_IGNTC;
    const auto deadline = dns_deadline(start, storage.retrans * storage.retry);

    std::vector<unsigned char> query;
    if (!dns_make_query(dns_query_id(), request.zone, request.type, &query))
        return DNS_QUERY_FAILED;
    std::vector<unsigned char> answer(DNS_MESSAGE_SIZE);
    const int length = res_nsend(state.get(), query.data(), static_cast<int>(query.size()), answer.data(),
                                 static_cast<int>(answer.size()));
    if (length < 0)
        return DNS_QUERY_FAILED;
    answer.resize(static_cast<size_t>(length));
    if (dns_truncated(answer.data(), answer.size())) {
        int status = DNS_QUERY_FAILED;
        for (int i = 0; i < storage.nscount && status != 0; ++i) {
            const sockaddr_in& server = storage.nsaddr_list[i];
            if (server.sin_family != AF_INET)
                continue;
            dns_ip4_t address;
            std::memcpy(address.data(), &server.sin_addr, address.size());
            status = dns_tcp_exchange(address, ntohs(server.sin_port), query, deadline, &answer);
        }
        if (status != 0)
            return status;
    }
    return dns_parse_answer(answer.data(), answer.size(), records);
}

} // namespace

int dns_query(const dns_request_t& request, std::vector<dns_record_t>* records)
{
    if (request.server)
        return dns_ask_server(request, DNS_SERVER_PORT, records);
    return ask_system_resolvers(request, records);
}
