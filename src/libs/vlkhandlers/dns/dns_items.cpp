/*
 * Turns a DNS check's key parameters into a request and the returned records into an item value.
 * dns_query_item is the shared path of both handlers: it reads the parameters, calls dns_query
 * and, depending on the mode, stores either a 1 or 0 or the record list. The list comes from
 * dns_record_text, which builds each line through dns_record_line and append_record_data. The
 * functions keep no state between calls; records and text pass through arguments and return
 * values.
 */
#include "vlkhandlers/dns/dns_items.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/str_util.h"
#include "vlkitems/item_key.h"
#include "vlkitems/registry.h"

namespace {

// The zone asked about when the key names none.
constexpr const char* DNS_DEFAULT_ZONE = "example.com";

// A named server's time-out and tries are bounded like the agent's own Timeout and the
// resolver's own attempt limit, so that one request cannot hold a listener for hours.
constexpr int DNS_MAX_TIMEOUT = 30;
constexpr int DNS_MAX_COUNT = 5;

struct dns_type_row_t {
    const char* name;
    int type;
};

// Searched by name for the key's type parameter and by number for printing a record. WKS is left
// out on purpose: dns_type_name still prints it, but a key that asks for it is refused.
constexpr std::array<dns_type_row_t, 18> DNS_TYPES = {{
    {"ANY", DNS_T_ANY},     {"A", DNS_T_A},         {"NS", DNS_T_NS},       {"MD", DNS_T_MD},
    {"MF", DNS_T_MF},       {"CNAME", DNS_T_CNAME}, {"SOA", DNS_T_SOA},     {"MB", DNS_T_MB},
    {"MG", DNS_T_MG},       {"MR", DNS_T_MR},       {"NULL", DNS_T_NULL},   {"PTR", DNS_T_PTR},
    {"HINFO", DNS_T_HINFO}, {"MINFO", DNS_T_MINFO}, {"MX", DNS_T_MX},       {"TXT", DNS_T_TXT},
    {"SRV", DNS_T_SRV},     {"AAAA", DNS_T_AAAA},
}};

// Names and strings of the record data fill buffers of DNS_NAME_SIZE bytes.
std::string bounded(const std::string& text)
{
    return text.size() < DNS_NAME_SIZE ? text : text.substr(0, DNS_NAME_SIZE - 1);
}

// The format attribute makes the compiler check the arguments against the format, which matters
// for the %hu and %lu fields of the record data.
void append_format(std::string* line, const char* format, ...) __attribute__((format(printf, 2, 3)));

void append_format(std::string* line, const char* format, ...)
{
    // Sized for the longest piece, the SOA data: two names of at most 2047 bytes are 4094, and the
    // 128 extra bytes hold seven spaces, five numbers of up to 20 digits and the terminator. A new
    // format with more names needs a larger buffer.
    char piece[2 * DNS_NAME_SIZE + 128];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so it is capped at what the
    // buffer really holds; a negative result, an error, appends nothing.
    if (n > 0)
        line->append(piece, std::min(static_cast<size_t>(n), sizeof(piece) - 1));
}

// Reads the fields that belong to the record's type; the others still have their defaults. Each
// piece starts with its own space, so a type without data adds nothing after the padded type name.
void append_record_data(std::string* line, const dns_record_t& r)
{
    switch (r.type) {
    case DNS_T_A:
    case DNS_T_AAAA:
        append_format(line, " %s", r.address.c_str());
        break;
    case DNS_T_NS:
    case DNS_T_MD:
    case DNS_T_MF:
    case DNS_T_CNAME:
    case DNS_T_MB:
    case DNS_T_MG:
    case DNS_T_MR:
    case DNS_T_PTR:
        append_format(line, " %s", bounded(r.host).c_str());
        break;
    case DNS_T_SOA:
        append_format(line, " %s %s %lu %lu %lu %lu %lu", bounded(r.host).c_str(), bounded(r.mailbox).c_str(),
                      r.serial, r.refresh, r.retry, r.expire, r.default_ttl);
        break;
    case DNS_T_NULL:
        append_format(line, " len:%lu", r.data_length);
        break;
    case DNS_T_HINFO:
        for (const std::string& s : r.strings)
            append_format(line, " \"%s\"", bounded(s).c_str());
        break;
    case DNS_T_MINFO:
        append_format(line, " %s %s", bounded(r.host).c_str(), bounded(r.mailbox).c_str());
        break;
    case DNS_T_MX:
        append_format(line, " %hu %s", r.preference, bounded(r.host).c_str());
        break;
    case DNS_T_TXT:
        line->append(" \"");
        // Every string is followed by a space and the last space is taken off again: "a" and "b"
        // give "a b" inside one pair of quotes. With no strings there is no space to remove, and
        // popping would take the opening quote.
        for (const std::string& s : r.strings)
            append_format(line, "%s ", bounded(s).c_str());
        if (!r.strings.empty())
            line->pop_back();
        line->append("\"");
        break;
    case DNS_T_SRV:
        append_format(line, " %hu %hu %hu %s", r.preference, r.weight, r.port, bounded(r.host).c_str());
        break;
    default: // WKS and every other type: no data
        break;
    }
}

// timeout and count: a positive number is used (bounded), anything else means the default.
int bounded_number(const char* text, int most)
{
    const long value = std::strtol(text, nullptr, 10);
    if (value <= 0)
        return 0;
    return value > most ? most : static_cast<int>(value);
}

} // namespace

std::optional<dns_ip4_t> dns_server_address(const char* text)
{
    dns_ip4_t address{};
    const char* p = text;
    for (size_t i = 0; i < address.size(); ++i) {
        if (i > 0 && *p++ != '.')
            return std::nullopt;
        unsigned value = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            // Tested per digit, so a fourth digit is refused even in "0001" and the value cannot
            // overflow however long the text is. Leading zeros are read as decimal: "010" is 10.
            if (digits == 3 || value > 255)
                return std::nullopt;
        }
        if (digits == 0)
            return std::nullopt;
        address[i] = static_cast<unsigned char>(value);
    }
    if (*p != '\0')
        return std::nullopt;
    return address;
}

std::optional<int> dns_type_number(const char* name)
{
    for (const dns_type_row_t& row : DNS_TYPES) {
        if (ncase_compare(row.name, name, DNS_PARAM_SIZE) == 0)
            return row.type;
    }
    return std::nullopt;
}

std::string dns_type_name(int type)
{
    for (const dns_type_row_t& row : DNS_TYPES) {
        if (row.type == type)
            return row.name;
    }
    if (type == DNS_T_WKS)
        return "WKS";
    char name[16];
    std::snprintf(name, sizeof(name), "T_%d", type);
    return name;
}

std::string dns_record_line(const dns_record_t& record)
{
    std::string line;
    // Owner and type are padded to at least 20 and 8 characters but not cut, so a longer owner
    // moves the rest of its line to the right.
    append_format(&line, "%-20s", bounded(record.owner.value_or("")).c_str());
    append_format(&line, " %-8s", dns_type_name(record.type).c_str());
    append_record_data(&line, record);
    return line;
}

std::optional<std::string> dns_record_text(const std::vector<dns_record_t>& records)
{
    std::string text;
    for (const dns_record_t& record : records) {
        if (record.section != DNS_SECTION_ANSWER)
            continue;
        if (!record.owner)
            return std::nullopt;
        // Once the text is full, further lines are not built, but the loop goes on because a later
        // answer record without an owner must still make the whole result none.
        if (text.size() < DNS_TEXT_SIZE - 1) {
            text += dns_record_line(record);
            text += '\n';
        }
    }
    // The last line added may run past the limit, so the cut can fall in the middle of a record.
    // No answer records at all give an empty text, which is a value and not a failure.
    if (text.size() > DNS_TEXT_SIZE - 1)
        text.resize(DNS_TEXT_SIZE - 1);
    if (!text.empty() && text.back() == '\n')
        text.pop_back(); // the final line feed
    return text;
}

int dns_query_item(const char* params, item_result_t* result, dns_mode_t mode)
{
    if (count_key_params(params) > 5)
        return HANDLER_FAIL;

    char ip[DNS_PARAM_SIZE];
    char zone[DNS_PARAM_SIZE];
    char type[DNS_PARAM_SIZE];
    char timeout[DNS_PARAM_SIZE];
    char count[DNS_PARAM_SIZE];
    // A parameter that cannot be read counts as left empty. For the zone both cases select the
    // default zone.
    if (get_key_param(params, 1, ip, sizeof(ip)) != 0)
        ip[0] = '\0';
    if (get_key_param(params, 2, zone, sizeof(zone)) != 0 || zone[0] == '\0')
        copy_bounded(zone, DNS_DEFAULT_ZONE, sizeof(zone));
    if (get_key_param(params, 4, timeout, sizeof(timeout)) != 0)
        timeout[0] = '\0';
    if (get_key_param(params, 5, count, sizeof(count)) != 0)
        count[0] = '\0';

    dns_request_t request;
    request.zone = zone;
    if (get_key_param(params, 3, type, sizeof(type)) == 0 && type[0] != '\0') {
        const std::optional<int> number = dns_type_number(type);
        if (!number)
            return HANDLER_FAIL;
        request.type = *number;
    }
    // A named server is asked itself: an answer of the system's resolvers says nothing about it.
    // A server that is not an IPv4 address cannot be asked, which is a query that failed.
    bool askable = true;
    // Time-out and tries take effect just for a named server; without one they stay 0 and the
    // values in the key are ignored.
    if (ip[0] != '\0') {
        request.server = dns_server_address(ip);
        askable = request.server.has_value();
        request.timeout = bounded_number(timeout, DNS_MAX_TIMEOUT);
        request.count = bounded_number(count, DNS_MAX_COUNT);
    }

    std::vector<dns_record_t> records;
    const int status = askable ? dns_query(request, &records) : -1;
    // In this mode a failed query is itself the result, 0, and the item succeeds; a bad server
    // address ends here too. Too many parameters or an unknown type have already failed the item
    // above, in either mode.
    if (mode == dns_mode_t::answer) {
        set_result_ui64(result, status == 0 ? 1 : 0);
        return HANDLER_OK;
    }
    if (status != 0)
        return HANDLER_FAIL;
    const std::optional<std::string> text = dns_record_text(records);
    if (!text)
        return HANDLER_FAIL;
    set_result_text(result, *text);
    return HANDLER_OK;
}

int net_dns_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    return dns_query_item(params, result, dns_mode_t::answer);
}

int net_dns_record_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    return dns_query_item(params, result, dns_mode_t::record);
}
