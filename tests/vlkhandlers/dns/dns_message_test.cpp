#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vlkhandlers/dns/dns_message.h"

// DNS messages as the named-server exchange builds and reads them. The exchange itself is
// tested end to end against dnsmasq and against peers that truncate, drip or stay silent.

namespace {

using bytes_t = std::vector<unsigned char>;

void append(bytes_t* out, std::initializer_list<int> values)
{
    for (int v : values)
        out->push_back(static_cast<unsigned char>(v));
}

void append_name(bytes_t* out, const std::string& dotted)
{
    size_t start = 0;
    while (start < dotted.size()) {
        size_t end = dotted.find('.', start);
        if (end == std::string::npos)
            end = dotted.size();
        out->push_back(static_cast<unsigned char>(end - start));
        out->insert(out->end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(end));
        start = end + 1;
    }
    out->push_back(0);
}

// A response header: id 0x1234, response bit, the given flags byte 3 (response code), counts.
bytes_t header(int rcode, int questions, int answers)
{
    bytes_t m;
    append(&m, {0x12, 0x34, 0x81, rcode, 0, questions, 0, answers, 0, 0, 0, 0});
    return m;
}

// A record: owner (as wire bytes), type, class IN, TTL 60, the data.
void append_record(bytes_t* m, const bytes_t& owner, int type, const bytes_t& data)
{
    m->insert(m->end(), owner.begin(), owner.end());
    append(m, {0, type, 0, 1, 0, 0, 0, 60, static_cast<int>(data.size() >> 8), static_cast<int>(data.size() & 0xff)});
    m->insert(m->end(), data.begin(), data.end());
}

TEST(DnsIp6Text, StandardForm)
{
    struct {
        std::vector<int> words;
        const char* text;
    } cases[] = {
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},     // the first of equal runs
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},  // one zero word stays
        {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},             // the longest run
        {{0x2001, 0xdb8, 0, 1, 0, 0, 0, 0}, "2001:db8:0:1::"},
        {{0xfe80, 0, 0, 0, 0xabcd, 0xef, 0x1234, 0xff}, "fe80::abcd:ef:1234:ff"},
        {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "::ffff:192.0.2.1"},
        {{0, 0, 0, 0, 0, 0, 0xc000, 0x0201}, "::192.0.2.1"},
        {{0, 0, 0, 0, 0, 1, 0xc000, 0x0201}, "::1:c000:201"},
    };
    for (const auto& c : cases) {
        unsigned char address[16];
        for (int i = 0; i < 8; ++i) {
            address[2 * i] = static_cast<unsigned char>(c.words[static_cast<size_t>(i)] >> 8);
            address[2 * i + 1] = static_cast<unsigned char>(c.words[static_cast<size_t>(i)] & 0xff);
        }
        EXPECT_EQ(dns_ip6_text(address), c.text);
    }
}

TEST(DnsQuery, WireFormOfTheQuestion)
{
    bytes_t query;
    ASSERT_TRUE(dns_make_query(0xbeef, "vlk.test", DNS_T_AAAA, &query));
    bytes_t expected;
    append(&expected, {0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
    append_name(&expected, "vlk.test");
    append(&expected, {0, 28, 0, 1});
    EXPECT_EQ(query, expected);

    bytes_t same;
    ASSERT_TRUE(dns_make_query(0xbeef, "vlk.test.", DNS_T_AAAA, &same));
    EXPECT_EQ(same, expected);

    // The root, and escapes for a point inside a label and a byte.
    ASSERT_TRUE(dns_make_query(1, ".", DNS_T_NS, &query));
    EXPECT_EQ(bytes_t(query.begin() + 12, query.end()), (bytes_t{0, 0, 2, 0, 1}));
    ASSERT_TRUE(dns_make_query(1, "a\\.b\\032.c", DNS_T_A, &query));
    EXPECT_EQ(bytes_t(query.begin() + 12, query.end() - 4), (bytes_t{4, 'a', '.', 'b', ' ', 1, 'c', 0}));

    for (const std::string& bad : {std::string("a..b"), std::string(".a"), std::string(64, 'x') + ".test",
                                   std::string("\\256"), [] {
                                       std::string name;
                                       for (int i = 0; i < 4; ++i)
                                           name += std::string(63, 'x') + ".";
                                       return name;
                                   }()})
        EXPECT_FALSE(dns_make_query(1, bad, DNS_T_A, &query)) << bad;
}

TEST(DnsParseAnswer, RecordsWithCompressedNames)
{
    bytes_t m = header(0, 1, 5);
    const size_t question = m.size(); // "vlk.test" at offset 12
    append_name(&m, "vlk.test");
    append(&m, {0, 255, 0, 1});
    const bytes_t zone = {0xc0, static_cast<unsigned char>(question)};

    bytes_t soa;
    append(&soa, {2, 'n', 's', 0xc0, static_cast<int>(question)});
    append(&soa, {1, 'h', 0xc0, static_cast<int>(question)});
    append(&soa, {0x78, 0x9a, 0x12, 0x01, 0, 0, 4, 0xb0, 0, 0, 0, 180, 0, 0x12, 0x75, 0, 0, 0, 2, 0x58});
    append_record(&m, zone, DNS_T_SOA, soa);
    bytes_t mx;
    append(&mx, {0, 10, 4, 'm', 'a', 'i', 'l', 0xc0, static_cast<int>(question)});
    append_record(&m, zone, DNS_T_MX, mx);
    append_record(&m, zone, DNS_T_AAAA, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10});
    append_record(&m, zone, DNS_T_TXT, {3, 'v', '=', '1', 0});
    // An owner with the characters the resolver escapes.
    bytes_t odd;
    append(&odd, {4, 'a', '.', ' ', '"', 0xc0, static_cast<int>(question)});
    append_record(&m, odd, DNS_T_A, {192, 0, 2, 1});

    std::vector<dns_record_t> records;
    ASSERT_EQ(dns_parse_answer(m.data(), m.size(), &records), 0);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(dns_record_line(records[0]),
              "vlk.test             SOA      ns.vlk.test h.vlk.test 2023363073 1200 180 1209600 600");
    EXPECT_EQ(dns_record_line(records[1]), "vlk.test             MX       10 mail.vlk.test");
    EXPECT_EQ(dns_record_line(records[2]), "vlk.test             AAAA     2001:db8::10");
    EXPECT_EQ(dns_record_line(records[3]), "vlk.test             TXT      \"v=1 \"");
    EXPECT_EQ(dns_record_line(records[4]), "a\\.\\032\\\".vlk.test   A        192.0.2.1");
}

TEST(DnsParseAnswer, ResponseCodesAndMessagesThatCannotBeTakenApart)
{
    bytes_t question;
    append_name(&question, "vlk.test");
    append(&question, {0, 1, 0, 1});
    const auto with = [&](bytes_t m, const bytes_t& rest) {
        m.insert(m.end(), question.begin(), question.end());
        m.insert(m.end(), rest.begin(), rest.end());
        return m;
    };
    bytes_t a_record;
    append_record(&a_record, {0xc0, 12}, DNS_T_A, {192, 0, 2, 1});
    bytes_t long_a;
    append_record(&long_a, {0xc0, 12}, DNS_T_A, {192, 0, 2, 1, 7});
    bytes_t short_aaaa;
    append_record(&short_aaaa, {0xc0, 12}, DNS_T_AAAA, {0x20, 0x01});
    bytes_t loop;
    append_record(&loop, {0xc0, static_cast<unsigned char>(12 + question.size())}, DNS_T_A, {192, 0, 2, 1});
    bytes_t mx_past_data;
    append_record(&mx_past_data, {0xc0, 12}, DNS_T_MX, {0, 10});
    bytes_t beyond = a_record;
    beyond.resize(beyond.size() - 2);

    struct {
        const char* what;
        bytes_t message;
        int status;
    } cases[] = {
        {"no such name", with(header(3, 1, 0), {}), 3},
        {"refused", with(header(5, 1, 1), a_record), 5},
        {"no records", with(header(0, 1, 0), {}), DNS_NO_RECORDS},
        {"one record", with(header(0, 1, 1), a_record), 0},
        {"short header", bytes_t{0x12, 0x34, 0x81}, DNS_QUERY_FAILED},
        {"fewer records than counted", with(header(0, 1, 2), a_record), DNS_QUERY_FAILED},
        {"data past the message", with(header(0, 1, 1), beyond), DNS_QUERY_FAILED},
        {"A of five bytes", with(header(0, 1, 1), long_a), DNS_QUERY_FAILED},
        {"AAAA of two bytes", with(header(0, 1, 1), short_aaaa), DNS_QUERY_FAILED},
        {"a name that points at itself", with(header(0, 1, 1), loop), DNS_QUERY_FAILED},
        {"MX without its name", with(header(0, 1, 1), mx_past_data), DNS_QUERY_FAILED},
    };
    for (const auto& c : cases) {
        std::vector<dns_record_t> records;
        EXPECT_EQ(dns_parse_answer(c.message.data(), c.message.size(), &records), c.status) << c.what;
    }
    const bytes_t truncated = {0x12, 0x34, 0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(dns_truncated(truncated.data(), truncated.size()));
    EXPECT_FALSE(dns_truncated(truncated.data(), 3));
}

} // namespace
