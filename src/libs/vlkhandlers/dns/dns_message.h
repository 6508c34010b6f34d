#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vlkhandlers/dns/dns_items.h"

// DNS messages as bytes, and the exchange with the servers asked: the query goes out over UDP
// and, when the answer comes back truncated, again over TCP, all of it within one deadline.

using dns_clock_t = std::chrono::steady_clock;

constexpr uint16_t DNS_SERVER_PORT = 53;
constexpr size_t DNS_HEADER_SIZE = 12;
// Room for the largest DNS message, also one that came over TCP.
constexpr size_t DNS_MESSAGE_SIZE = 65535;
// What a query reports when it failed in the agent's own hands (a name that cannot be put in
// a query, an answer that cannot be taken apart, no answer in time, a socket error).
constexpr int DNS_QUERY_FAILED = -1;
// The answer's response code when it is not 0 (3: no such name), and an answer without records.
constexpr int DNS_NO_RECORDS = -2;
// A named server's time-out and tries when the key gives none: those of the system resolver.
constexpr int DNS_DEFAULT_TIMEOUT = 5;
constexpr int DNS_DEFAULT_COUNT = 2;

// The query for zone and type with the given id, recursion desired; false when the zone is
// not a valid domain name (a label over 63 bytes, an empty label, over 255 bytes).
bool dns_make_query(uint16_t id, const std::string& zone, int type, std::vector<unsigned char>* query);

// A random query id, so that a forged answer has to guess it.
uint16_t dns_query_id();

// True when the message has the truncation bit set.
bool dns_truncated(const unsigned char* message, size_t size);

// The records of the answer section: 0, the response code when it is not 0, DNS_NO_RECORDS
// when there are none, or DNS_QUERY_FAILED when the message cannot be taken apart. Names are
// printed the way the C library's resolver prints them (special characters escaped).
int dns_parse_answer(const unsigned char* message, size_t size, std::vector<dns_record_t>* records);

// An IPv6 address in its standard text form (RFC 5952, as inet_ntop prints it).
std::string dns_ip6_text(const unsigned char (&address)[16]);

// The moment a request given `seconds` in all must end: never past Timeout.
dns_clock_t::time_point dns_deadline(dns_clock_t::time_point start, int seconds);

// The query over TCP to server:port: connect, the two-byte length and the query, the length and
// the answer, all before the deadline. 0 with the answer, or DNS_QUERY_FAILED.
int dns_tcp_exchange(const dns_ip4_t& server, uint16_t port, const std::vector<unsigned char>& query,
                     dns_clock_t::time_point deadline, std::vector<unsigned char>* answer);

// A DNS server to ask: its IPv4 address and port.
struct dns_endpoint_t {
    dns_ip4_t address;
    uint16_t port = DNS_SERVER_PORT;
};

// Asks the servers for zone and type: count tries over UDP of up to timeout seconds each, every
// try asking all of them at once and taking the first answer that is not a lame one (server
// failure, not implemented, refused) unless every server gave a lame one; then, when the
// answer was truncated, the server that gave it over TCP; never past timeout x count or
// Timeout in all. The result is that of dns_parse_answer, or DNS_QUERY_FAILED (also for an
// empty list).
int dns_ask_servers(const std::vector<dns_endpoint_t>& servers, const std::string& zone, int type, int timeout,
                    int count, std::vector<dns_record_t>* records);

// Asks the named server of the request: count tries over UDP of timeout seconds each (the
// defaults above for 0), then TCP when the answer was truncated; never past timeout x count
// or Timeout in all. The result is that of dns_parse_answer, or DNS_QUERY_FAILED.
int dns_ask_server(const dns_request_t& request, uint16_t port, std::vector<dns_record_t>* records);
