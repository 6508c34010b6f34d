/*
 * Builds DNS queries as bytes and takes answers apart into records. A caller makes the query with
 * dns_make_query, sends it, tests the reply with dns_truncated and hands the final reply to
 * dns_parse_answer. The parser walks the message with one position, reading names through
 * take_name and each record's data through take_data. Every read is checked against the message or
 * the record's end first, since lengths and pointers come from the network. dns_deadline supplies
 * the time limit for the exchange.
 */
#include "vlkhandlers/dns/dns_message.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "vlkitems/item_context.h"

namespace {

// Counts the bytes on the wire: every label's length byte, its characters and the closing zero
// byte.
constexpr size_t DNS_MAX_WIRE_NAME = 255;
constexpr size_t DNS_MAX_LABEL = 63;
constexpr uint16_t DNS_CLASS_IN = 1;
constexpr unsigned char DNS_FLAG_TRUNCATED = 0x02; // in the third byte of the header

// DNS numbers have the high byte first: 0x01 0x02 is 258. Neither this nor get32 checks bounds;
// the caller must have made sure that the bytes are there.
unsigned get16(const unsigned char* p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

unsigned long get32(const unsigned char* p)
{
    return static_cast<unsigned long>(get16(p)) << 16 | get16(p + 2);
}

void put16(std::vector<unsigned char>* out, unsigned value)
{
    out->push_back(static_cast<unsigned char>(value >> 8));
    out->push_back(static_cast<unsigned char>(value & 0xff));
}

// The characters the resolver library escapes in a name it prints.
bool special(unsigned char c)
{
    return c == '"' || c == '.' || c == ';' || c == '\\' || c == '(' || c == ')' || c == '@' || c == '$';
}

// Points into the caller's buffer without copying it, so the buffer must outlive the reader and
// every rdata_t that refers to it.
struct reader_t {
    const unsigned char* msg;
    size_t size;
};

// The (possibly compressed) name at *pos, printed; *pos moves past the name as it stands at
// that place. False for a name that leaves the message, loops or is over 255 bytes.
bool take_name(const reader_t& m, size_t* pos, std::string* text)
{
    text->clear();
    size_t at = *pos;
    size_t wire = 0;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
        if (at >= m.size)
            return false;
        // The top two bits tell the kind: 11 is a pointer whose other 14 bits are an offset from
        // the start of the message, 00 a label of up to 63 bytes. The bytes 0xc0 0x0c therefore
        // continue the name at offset 12, right behind the header.
        const unsigned char length = m.msg[at];
        if ((length & 0xc0) == 0xc0) {
            // Pointers may lead back to themselves. Pure pointer loops add nothing to the wire
            // length, so the count of jumps is what ends them.
            if (at + 1 >= m.size || ++jumps > 127)
                return false;
            // Only the first pointer fixes where reading resumes, two bytes after its start; later
            // jumps happen elsewhere in the message and must not move the caller's position.
            if (!jumped)
                *pos = at + 2;
            jumped = true;
            at = (static_cast<size_t>(length & 0x3f) << 8) | m.msg[at + 1];
            continue;
        }
        if ((length & 0xc0) != 0)
            return false; // the label types 0x40 and 0x80 are not in use
        // The zero byte of the root is counted as well, so the sum is the full uncompressed length
        // even when the labels come from several places.
        wire += length + 1;
        if (wire > DNS_MAX_WIRE_NAME || at + 1 + length > m.size)
            return false;
        if (length == 0) {
            if (!jumped)
                *pos = at + 1;
            if (text->empty())
                text->push_back('.');
            return true;
        }
        if (!text->empty())
            text->push_back('.');
        for (size_t i = 0; i < length; ++i) {
            const unsigned char c = m.msg[at + 1 + i];
            // A point inside a label is printed as "\." to keep it apart from the separators, and
            // a space becomes "\032". dns_make_query reads the same escapes.
            if (special(c)) {
                text->push_back('\\');
                text->push_back(static_cast<char>(c));
            } else if (c > 0x20 && c < 0x7f) {
                text->push_back(static_cast<char>(c));
            } else {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\%03u", c);
                text->append(escaped);
            }
        }
        at += 1 + length;
    }
}

// The record data: from pos to end, within the whole message for the names it points into.
struct rdata_t {
    const reader_t& m;
    size_t pos;
    size_t end;
};

// A name may point anywhere in the message, but its own bytes must lie within this record's data,
// hence the second test after take_name has moved pos.
bool rdata_name(rdata_t* d, std::string* out)
{
    return take_name(d->m, &d->pos, out) && d->pos <= d->end;
}

bool rdata_u16(rdata_t* d, unsigned short* out)
{
    if (d->end - d->pos < 2)
        return false;
    *out = static_cast<unsigned short>(get16(d->m.msg + d->pos));
    d->pos += 2;
    return true;
}

bool rdata_u32(rdata_t* d, unsigned long* out)
{
    if (d->end - d->pos < 4)
        return false;
    *out = get32(d->m.msg + d->pos);
    d->pos += 4;
    return true;
}

// The length-prefixed character strings that fill the rest of the data (HINFO, TXT).
bool rdata_strings(rdata_t* d, std::vector<std::string>* out)
{
    while (d->pos < d->end) {
        const size_t n = d->m.msg[d->pos++];
        // n may be 0, which adds an empty string. A string that claims more bytes than the record
        // has left fails the whole record.
        if (d->end - d->pos < n)
            return false;
        out->emplace_back(reinterpret_cast<const char*>(d->m.msg + d->pos), n);
        d->pos += n;
    }
    return true;
}

// Fills the fields of r that belong to its type. The && chains follow the order of the fields on
// the wire and stop at the first failure, so no later read starts from a bad position. An unknown
// type succeeds with no data, which lets the records after it still be read.
bool take_data(rdata_t* d, dns_record_t* r)
{
    const size_t length = d->end - d->pos;
    switch (r->type) {
    case DNS_T_A: {
        if (length != 4)
            return false;
        const unsigned char* b = d->m.msg + d->pos;
        char text[16];
        std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        r->address = text;
        return true;
    }
    case DNS_T_AAAA: {
        if (length != 16)
            return false;
        unsigned char address[16];
        std::memcpy(address, d->m.msg + d->pos, sizeof(address));
        r->address = dns_ip6_text(address);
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
        return rdata_name(d, &r->host);
    case DNS_T_SOA:
        return rdata_name(d, &r->host) && rdata_name(d, &r->mailbox) && rdata_u32(d, &r->serial) &&
               rdata_u32(d, &r->refresh) && rdata_u32(d, &r->retry) && rdata_u32(d, &r->expire) &&
               rdata_u32(d, &r->default_ttl);
    case DNS_T_NULL:
        r->data_length = static_cast<unsigned long>(length);
        return true;
    case DNS_T_HINFO:
    case DNS_T_TXT:
        return rdata_strings(d, &r->strings);
    case DNS_T_MINFO:
        return rdata_name(d, &r->host) && rdata_name(d, &r->mailbox);
    case DNS_T_MX:
        return rdata_u16(d, &r->preference) && rdata_name(d, &r->host);
    case DNS_T_SRV:
        return rdata_u16(d, &r->preference) && rdata_u16(d, &r->weight) && rdata_u16(d, &r->port) &&
               rdata_name(d, &r->host);
    default:
        return true;
    }
}

} // namespace

bool dns_make_query(uint16_t id, const std::string& zone, int type, std::vector<unsigned char>* query)
{
    query->clear();
    put16(query, id);
    put16(query, 0x0100); // a standard query, recursion desired
    put16(query, 1);      // one question
    put16(query, 0);
    put16(query, 0);
    put16(query, 0);
    // The name: labels separated by points, "\c" for a character itself and "\DDD" for a byte;
    // one point at the end, or the name ".", stands for the root.
    std::string label;
    size_t wire = 0;
    // Writes the collected label with its length byte in front and empties it for the next one. An
    // empty label is refused, so "a..b" and ".com" fail.
    const auto end_label = [&]() {
        if (label.empty() || label.size() > DNS_MAX_LABEL)
            return false;
        wire += label.size() + 1;
        query->push_back(static_cast<unsigned char>(label.size()));
        query->insert(query->end(), label.begin(), label.end());
        label.clear();
        return true;
    };
    const size_t n = zone.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = zone[i];
        if (c == '.') {
            // The name "." alone adds no label, leaving just the closing zero byte. A final point
            // ends the last label early, so "example.com." and "example.com" give the same bytes.
            if (!(i == 0 && n == 1) && !end_label())
                return false;
        } else if (c == '\\' && i + 1 < n) {
            // Three digits are needed for the byte form: "\046" puts a point into the label, and
            // "\300" fails as it is over 255. With fewer digits the next character is taken as it
            // stands; a backslash at the very end is an ordinary character.
            if (i + 3 < n && std::isdigit(static_cast<unsigned char>(zone[i + 1])) &&
                std::isdigit(static_cast<unsigned char>(zone[i + 2])) &&
                std::isdigit(static_cast<unsigned char>(zone[i + 3]))) {
                const int value = (zone[i + 1] - '0') * 100 + (zone[i + 2] - '0') * 10 + (zone[i + 3] - '0');
                if (value > 255)
                    return false;
                label.push_back(static_cast<char>(value));
                i += 3;
            } else {
                label.push_back(zone[++i]);
            }
        } else {
            label.push_back(c);
        }
    }
    // The last label usually has no point after it and is still waiting here.
    if (!label.empty() && !end_label())
        return false;
    // The 1 is the closing zero byte: "example.com" takes 8 + 4 + 1 = 13 bytes.
    if (wire + 1 > DNS_MAX_WIRE_NAME)
        return false;
    query->push_back(0);
    put16(query, static_cast<unsigned>(type));
    put16(query, DNS_CLASS_IN);
    return true;
}

bool dns_truncated(const unsigned char* message, size_t size)
{
    return size >= DNS_HEADER_SIZE && (message[2] & DNS_FLAG_TRUNCATED) != 0;
}

int dns_parse_answer(const unsigned char* message, size_t size, std::vector<dns_record_t>* records)
{
    if (size < DNS_HEADER_SIZE)
        return DNS_QUERY_FAILED;
    const reader_t m{message, size};
    // The response code is the low four bits of the fourth byte. It is looked at before the
    // counts, so a server's refusal is reported as such even if the rest of the message is
    // unusable.
    const int rcode = message[3] & 0x0f;
    if (rcode != 0)
        return rcode;
    const unsigned questions = get16(message + 4);
    const unsigned answers = get16(message + 6);
    size_t pos = DNS_HEADER_SIZE;
    std::string name;
    // The questions are read only to get past them: a name, then two bytes each of type and class.
    for (unsigned i = 0; i < questions; ++i) {
        if (!take_name(m, &pos, &name) || size - pos < 4)
            return DNS_QUERY_FAILED;
        pos += 4;
    }
    if (answers == 0)
        return DNS_NO_RECORDS;
    for (unsigned i = 0; i < answers; ++i) {
        dns_record_t record;
        std::string owner;
        // Ten fixed bytes follow the owner: type at 0, class at 2, time to live at 4 and the data
        // length at 8. The subtraction cannot wrap because take_name leaves pos within the message
        // when it succeeds.
        if (!take_name(m, &pos, &owner) || size - pos < 10)
            return DNS_QUERY_FAILED;
        record.owner = owner;
        record.type = static_cast<int>(get16(message + pos));
        record.section = DNS_SECTION_ANSWER;
        const size_t length = get16(message + pos + 8);
        pos += 10;
        if (size - pos < length)
            return DNS_QUERY_FAILED;
        rdata_t data{m, pos, pos + length};
        if (!take_data(&data, &record))
            return DNS_QUERY_FAILED;
        // Moves on by the stated length, not by what take_data consumed, so the next record is
        // found even after an unknown type. Records are appended as they are read; those before a
        // broken one stay in the vector although the call fails.
        pos += length;
        records->push_back(std::move(record));
    }
    return 0;
}

std::string dns_ip6_text(const unsigned char (&address)[16])
{
    unsigned words[8];
    for (int i = 0; i < 8; ++i)
        words[i] = get16(address + 2 * i);
    // The longest run of two or more zero words (the first of equal ones) becomes "::".
    int best = -1;
    int best_length = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && words[j] == 0)
            ++j;
        // The strict comparison keeps the first of equally long runs: 1:0:0:2:0:0:3:4 becomes
        // 1::2:0:0:3:4.
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j;
    }
    if (best_length < 2)
        best = -1;
    std::string text;
    char piece[20];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            text += "::";
            // The loop's own ++i adds the last step. For ::1 the run covers words 0 to 6, so i
            // becomes 6, then 7, and the "1" follows.
            i += best_length - 1;
            continue;
        }
        // An IPv4 address inside an IPv6 one (::a.b.c.d and ::ffff:a.b.c.d) ends in its dotted form.
        if (i == 6 && best == 0 && (best_length == 6 || (best_length == 5 && words[5] == 0xffff))) {
            std::snprintf(piece, sizeof(piece), "%u.%u.%u.%u", address[12], address[13], address[14], address[15]);
            if (text.back() != ':')
                text += ':';
            text += piece;
            break;
        }
        if (!text.empty() && text.back() != ':')
            text += ':';
        std::snprintf(piece, sizeof(piece), "%x", words[i]);
        text += piece;
    }
    return text;
}

dns_clock_t::time_point dns_deadline(dns_clock_t::time_point start, int seconds)
{
    const int timeout = item_context().timeout;
    // A Timeout of 0 or less sets no limit here. With Timeout 3, a request given 10 seconds ends
    // after 3, and one given 2 after 2.
    const int limit = timeout > 0 && timeout < seconds ? timeout : seconds;
    return start + std::chrono::seconds(limit);
}
