#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vlkitems/item_result.h"

// net.dns, net.dns.record and their older names net.tcp.dns, net.tcp.dns.query.

constexpr size_t DNS_PARAM_SIZE = 2048;
// The record list is built in a buffer of this size: the text is cut at one byte less.
constexpr size_t DNS_TEXT_SIZE = 2048;
// Names and strings of the record data are taken up to one byte less than this.
constexpr size_t DNS_NAME_SIZE = 2048;

constexpr int DNS_T_A = 1;
constexpr int DNS_T_NS = 2;
constexpr int DNS_T_MD = 3;
constexpr int DNS_T_MF = 4;
constexpr int DNS_T_CNAME = 5;
constexpr int DNS_T_SOA = 6;
constexpr int DNS_T_MB = 7;
constexpr int DNS_T_MG = 8;
constexpr int DNS_T_MR = 9;
constexpr int DNS_T_NULL = 10;
constexpr int DNS_T_WKS = 11;
constexpr int DNS_T_PTR = 12;
constexpr int DNS_T_HINFO = 13;
constexpr int DNS_T_MINFO = 14;
constexpr int DNS_T_MX = 15;
constexpr int DNS_T_TXT = 16;
constexpr int DNS_T_AAAA = 28;
constexpr int DNS_T_SRV = 33;
constexpr int DNS_T_ANY = 255;

// The section a record came in; only answer records are listed.
constexpr int DNS_SECTION_ANSWER = 1;

enum class dns_mode_t { answer, record };

// One record of an answer, as both resolvers give it. Which fields mean something depends
// on the type; names and strings are UTF-8.
struct dns_record_t {
    std::optional<std::string> owner; // none when the resolver gave no owner name
    int type = 0;
    int section = DNS_SECTION_ANSWER;
    std::string address;              // A: dotted decimal; AAAA: the standard IPv6 text
    std::string host;                 // NS, MD, MF, CNAME, MB, MG, MR, PTR; MX exchange; SRV target;
                                      // SOA primary server; MINFO mailbox
    std::string mailbox;              // SOA administrator; MINFO errors mailbox
    unsigned long serial = 0, refresh = 0, retry = 0, expire = 0, default_ttl = 0; // SOA
    unsigned long data_length = 0;    // NULL
    std::vector<std::string> strings; // HINFO, TXT
    unsigned short preference = 0;    // MX preference, SRV priority
    unsigned short weight = 0, port = 0; // SRV
};

// An IPv4 address, in the order of its dotted text.
using dns_ip4_t = std::array<unsigned char, 4>;

// Whom to ask: the system's resolvers, or one named server (IPv4) with its own time-out
// (seconds) and number of tries where they are given (0 = the resolver's default).
struct dns_request_t {
    std::string zone;
    int type = DNS_T_SOA;
    std::optional<dns_ip4_t> server;
    int timeout = 0;
    int count = 0;
};

// A DNS server given as four decimal numbers 0-255 separated by points, or none.
std::optional<dns_ip4_t> dns_server_address(const char* text);
// The type number of a type name of the parameter table (any case), or none.
std::optional<int> dns_type_number(const char* name);
// The name of a record's type: the table's names, "WKS", otherwise "T_<number>".
std::string dns_type_name(int type);
// One line of the record list, without its line feed; the record must have an owner name.
std::string dns_record_line(const dns_record_t& record);
// The records of the answer section, one line each, cut to DNS_TEXT_SIZE - 1 bytes, without the
// final line feed. None when an answer record has no owner name.
std::optional<std::string> dns_record_text(const std::vector<dns_record_t>& records);

// Asks the resolver; 0 when the query was answered (records filled), else the resolver's error.
// Implemented per platform.
int dns_query(const dns_request_t& request, std::vector<dns_record_t>* records);

int dns_query_item(const char* params, item_result_t* result, dns_mode_t mode);
int net_dns_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int net_dns_record_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
