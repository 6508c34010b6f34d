#include "vlkhandlers/dns/dns_items.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "vlkhandlers/dns/dns_message.h"

namespace {

// The IPv4 DNS servers the system is configured with, in the system's order.
std::vector<dns_endpoint_t> system_dns_servers()
{
    std::vector<dns_endpoint_t> servers;
    std::vector<unsigned char> buffer(sizeof(FIXED_INFO));
    ULONG size = static_cast<ULONG>(buffer.size());
    DWORD status = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && status == ERROR_BUFFER_OVERFLOW; ++tries) {
        buffer.resize(size);
        status = GetNetworkParams(reinterpret_cast<FIXED_INFO*>(buffer.data()), &size);
    }
    if (status != ERROR_SUCCESS)
        return servers;
    const auto* info = reinterpret_cast<const FIXED_INFO*>(buffer.data());
    for (const IP_ADDR_STRING* entry = &info->DnsServerList; entry != nullptr; entry = entry->Next) {
        if (const auto address = dns_server_address(entry->IpAddress.String))
            servers.push_back({*address, DNS_SERVER_PORT});
    }
    return servers;
}

} // namespace

int dns_query(const dns_request_t& request, std::vector<dns_record_t>* records)
{
    // A named server is asked with the key's time-out and tries.
    if (request.server)
        return dns_ask_server(request, DNS_SERVER_PORT, records);

    // The system's resolvers are asked by the agent too, with the system resolver's usual
    // time-out and tries: DnsQuery_W takes no time limit, and its retry over TCP after a
    // truncated answer has none either.
    return dns_ask_servers(system_dns_servers(), request.zone, request.type, DNS_DEFAULT_TIMEOUT, DNS_DEFAULT_COUNT,
                           records);
}
