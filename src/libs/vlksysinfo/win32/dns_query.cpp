#include "vlksysinfo/dns_items.h"

#include <windows.h>
#include <windns.h>

#include <cstdio>
#include <cstring>

#include "vlkcommon/unique_handle.h"
#include "vlkcommon/win32/wide.h"
#include "vlksysinfo/dns_message.h"

namespace {

// Tells unique_handle_t how to release a record list: DnsFreeRecordList frees the whole chain with
// its strings, so single records must not be freed.
struct dns_record_list_traits {
    using value_type = PDNS_RECORD;
    static value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { DnsRecordListFree(v, DnsFreeRecordList); }
};
using unique_dns_record_list_t = unique_handle_t<dns_record_list_traits>;

std::string utf8(const wchar_t* text)
{
    return text != nullptr ? from_wide(text) : std::string();
}

void take_strings(DWORD count, PWSTR const* strings, std::vector<std::string>* out)
{
    for (DWORD i = 0; i < count; ++i)
        out->push_back(utf8(strings[i]));
}

dns_record_t take_record(const DNS_RECORDW& rec)
{
    dns_record_t r;
    if (rec.pName != nullptr)
        r.owner = from_wide(rec.pName);
    r.type = rec.wType;
    r.section = static_cast<int>(rec.Flags.DW & 0x3);
    switch (rec.wType) {
    case DNS_T_A: {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&rec.Data.A.IpAddress);
        char text[16];
        std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        r.address = text;
        break;
    }
    case DNS_T_AAAA: {
        unsigned char address[16];
        std::memcpy(address, rec.Data.AAAA.Ip6Address.IP6Byte, sizeof(address));
        r.address = dns_ip6_text(address);
        break;
    }
    case DNS_T_NS:
    case DNS_T_MD:
    case DNS_T_MF:
    case DNS_T_CNAME:
    case DNS_T_MB:
    case DNS_T_MG:
    case DNS_T_MR:
    case DNS_T_PTR:
        r.host = utf8(rec.Data.PTR.pNameHost);
        break;
    case DNS_T_SOA:
        r.host = utf8(rec.Data.SOA.pNamePrimaryServer);
        r.mailbox = utf8(rec.Data.SOA.pNameAdministrator);
        r.serial = rec.Data.SOA.dwSerialNo;
        r.refresh = rec.Data.SOA.dwRefresh;
        r.retry = rec.Data.SOA.dwRetry;
        r.expire = rec.Data.SOA.dwExpire;
        r.default_ttl = rec.Data.SOA.dwDefaultTtl;
        break;
    case DNS_T_NULL:
        r.data_length = rec.Data.Null.dwByteCount;
        break;
    case DNS_T_HINFO:
    case DNS_T_TXT:
        take_strings(rec.Data.TXT.dwStringCount, rec.Data.TXT.pStringArray, &r.strings);
        break;
    case DNS_T_MINFO:
        r.host = utf8(rec.Data.MINFO.pNameMailbox);
        r.mailbox = utf8(rec.Data.MINFO.pNameErrorsMailbox);
        break;
    case DNS_T_MX:
        r.preference = rec.Data.MX.wPreference;
        r.host = utf8(rec.Data.MX.pNameExchange);
        break;
    case DNS_T_SRV:
        r.preference = rec.Data.SRV.wPriority;
        r.weight = rec.Data.SRV.wWeight;
        r.port = rec.Data.SRV.wPort;
        r.host = utf8(rec.Data.SRV.pNameTarget);
        break;
    default:
        break;
    }
    return r;
}

} // namespace

int dns_query(const dns_request_t& request, std::vector<dns_record_t>* records)
{
    // A named server is asked by the agent itself: DnsQuery_W takes no time limit, and its
    // retry over TCP after a truncated answer has none either.
    if (request.server)
        return dns_ask_server(request, DNS_SERVER_PORT, records);

    // The system's resolvers, with their own waits and tries.
    const std::wstring zone = to_wide(request.zone);
    unique_dns_record_list_t list;
    const DNS_STATUS status =
        DnsQuery_W(zone.c_str(), static_cast<WORD>(request.type), DNS_QUERY_STANDARD, nullptr, list.put(), nullptr);
    if (status != 0)
        return static_cast<int>(status);
    for (PDNS_RECORD rec = list.get(); rec != nullptr; rec = rec->pNext)
        records->push_back(take_record(*rec));
    return 0;
}
