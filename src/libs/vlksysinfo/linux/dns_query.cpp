/*
 * Sends one DNS query through the C library's resolver and turns the answer section into records.
 * dns_query sets up a private resolver state, optionally points it at the requested server, and
 * hands each parsed resource record to take_record, which reads the type's fields through a cursor
 * that the take_ helpers move forward. It returns 0 on success and a nonzero resolver error code
 * otherwise; records parsed before a malformed one stay in the output list.
 */
#include "vlksysinfo/dns_items.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vlkcommon/unique_handle.h"

namespace {

// A resolver state of its own for every query, so that concurrent checks neither share the
// process-wide one nor see each other's server list.
struct res_state_traits {
    using value_type = res_state;
    static constexpr value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    // Releases what res_ninit and the query opened inside the state, not the structure itself,
    // which lives on the caller's stack.
    static void close(value_type v) { res_nclose(v); }
};
using unique_res_state_t = unique_handle_t<res_state_traits>;

constexpr int DNS_PORT = 53;
// Room for the largest DNS message, also one that came over TCP after a truncated answer.
constexpr size_t DNS_ANSWER_SIZE = 65536;
// What the query reports when the answer cannot be taken apart.
constexpr int DNS_MALFORMED_ANSWER = NO_RECOVERY;

// A read cursor over one record's data. The whole message is kept with it because a compressed
// name may point back to bytes outside the record.
struct rdata_t {
    const ns_msg* msg;
    const unsigned char* pos;
    const unsigned char* end;
};

bool take_name(rdata_t* d, std::string* out)
{
    char name[DNS_NAME_SIZE];
    // The return value is the number of bytes used at pos, not the length of the expanded name: a
    // bare compression pointer takes 2 bytes however long the name is. The check below keeps the
    // cursor within the record.
    const int n = dn_expand(ns_msg_base(*d->msg), ns_msg_end(*d->msg), d->pos, name, sizeof(name));
    if (n < 0 || d->pos + n > d->end)
        return false;
    d->pos += n;
    *out = name;
    return true;
}

bool take_u16(rdata_t* d, unsigned short* out)
{
    if (d->end - d->pos < 2)
        return false;
    *out = static_cast<unsigned short>(ns_get16(d->pos));
    d->pos += 2;
    return true;
}

bool take_u32(rdata_t* d, unsigned long* out)
{
    if (d->end - d->pos < 4)
        return false;
    *out = ns_get32(d->pos);
    d->pos += 4;
    return true;
}

// The length-prefixed character strings that fill the rest of the data (HINFO, TXT).
bool take_strings(rdata_t* d, std::vector<std::string>* out)
{
    while (d->pos < d->end) {
        // One length byte comes before the characters: 3 'a' 'b' 'c' yields "abc", while a length
        // of 5 with only 3 bytes left fails.
        const size_t n = *d->pos++;
        if (static_cast<size_t>(d->end - d->pos) < n)
            return false;
        out->emplace_back(reinterpret_cast<const char*>(d->pos), n);
        d->pos += n;
    }
    return true;
}

bool take_record(const ns_msg& msg, const ns_rr& rr, dns_record_t* r)
{
    r->owner = ns_rr_name(rr);
    r->type = ns_rr_type(rr);
    r->section = DNS_SECTION_ANSWER;
    rdata_t d{&msg, ns_rr_rdata(rr), ns_rr_rdata(rr) + ns_rr_rdlen(rr)};
    switch (r->type) {
    case DNS_T_A: {
        // inet_ntop takes no length and reads four bytes, so any other size is refused first.
        if (ns_rr_rdlen(rr) != 4)
            return false;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, d.pos, text, sizeof(text)) == nullptr)
            return false;
        r->address = text;
        return true;
    }
    case DNS_T_NS:
    case DNS_T_MD:
    case DNS_T_MF:
    case DNS_T_CNAME:
    case DNS_T_MB:
    case DNS_T_MG:
    case DNS_T_MR:
    case DNS_T_PTR:
        return take_name(&d, &r->host);
    case DNS_T_SOA:
        // The fields must be read in wire order, as each call starts where the previous one
        // stopped; the chain ends at the first failure.
        return take_name(&d, &r->host) && take_name(&d, &r->mailbox) && take_u32(&d, &r->serial) &&
               take_u32(&d, &r->refresh) && take_u32(&d, &r->retry) && take_u32(&d, &r->expire) &&
               take_u32(&d, &r->default_ttl);
    case DNS_T_NULL:
        r->data_length = ns_rr_rdlen(rr);
        return true;
    case DNS_T_HINFO:
    case DNS_T_TXT:
        return take_strings(&d, &r->strings);
    case DNS_T_MINFO:
        return take_name(&d, &r->host) && take_name(&d, &r->mailbox);
    case DNS_T_MX:
        return take_u16(&d, &r->preference) && take_name(&d, &r->host);
    case DNS_T_SRV:
        // The SRV priority, first on the wire, goes into preference.
        return take_u16(&d, &r->preference) && take_u16(&d, &r->weight) && take_u16(&d, &r->port) &&
               take_name(&d, &r->host);
    // Other types are kept with just owner, type and section filled in.
    default:
        return true;
    }
}

} // namespace

int dns_query(const dns_request_t& request, std::vector<dns_record_t>* records)
{
    struct __res_state storage;
    std::memset(&storage, 0, sizeof(storage));
    if (res_ninit(&storage) != 0)
        return storage.res_h_errno != 0 ? storage.res_h_errno : NO_RECOVERY;
    // Made only after res_ninit succeeded, so that an uninitialised state is never closed; storage
    // is declared earlier and therefore outlives it.
    const unique_res_state_t state(&storage);

    // Only a given server brings the request's timeout and retry count into use; without one the
    // system's resolver settings apply. An nscount of 1 drops the other configured servers.
    if (request.server) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(DNS_PORT);
        std::memcpy(&server.sin_addr, request.server->data(), request.server->size());
        storage.nsaddr_list[0] = server;
        storage.nscount = 1;
        if (request.timeout > 0)
            storage.retrans = request.timeout;
        if (request.count > 0)
            storage.retry = request.count;
    }

    std::vector<unsigned char> answer(DNS_ANSWER_SIZE);
    const int length = res_nquery(state.get(), request.zone.c_str(), ns_c_in, request.type, answer.data(),
                                  static_cast<int>(answer.size()));
    // Zero would read as success to the caller, so an unset error code is replaced by NO_RECOVERY.
    if (length < 0)
        return storage.res_h_errno != 0 ? storage.res_h_errno : NO_RECOVERY;

    ns_msg msg;
    // The resolver may report a length greater than the buffer for a truncated answer, so the
    // parser is held to the bytes that exist.
    if (ns_initparse(answer.data(), std::min(length, static_cast<int>(answer.size())), &msg) != 0)
        return DNS_MALFORMED_ANSWER;
    const int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        dns_record_t record;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || !take_record(msg, rr, &record))
            return DNS_MALFORMED_ANSWER;
        records->push_back(std::move(record));
    }
    return 0;
}
