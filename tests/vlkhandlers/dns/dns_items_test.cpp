#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vlkcommon/result_codes.h"
#include "vlkhandlers/dns/dns_items.h"

// The record lines, the type table and the parameter rules that fail before any query is
// made. The queries themselves are tested end to end against a real DNS server.

namespace {

dns_record_t rec(const char* owner, int type)
{
    dns_record_t r;
    r.owner = owner;
    r.type = type;
    return r;
}

struct line_case_t {
    const char* what;
    dns_record_t record;
    const char* line;
};

std::vector<line_case_t> line_cases()
{
    std::vector<line_case_t> cases;
    dns_record_t a = rec("example.com", DNS_T_A);
    a.address = "192.0.2.1";
    cases.push_back({"A", a, "example.com          A        192.0.2.1"});

    dns_record_t cname = rec("www.example.com", DNS_T_CNAME);
    cname.host = "example.com";
    cases.push_back({"CNAME", cname, "www.example.com      CNAME    example.com"});

    dns_record_t soa = rec("example.com", DNS_T_SOA);
    soa.host = "ns1.example.com";
    soa.mailbox = "hostmaster.example.com";
    soa.serial = 4294967295UL;
    soa.refresh = 1200;
    soa.retry = 180;
    soa.expire = 1209600;
    soa.default_ttl = 600;
    cases.push_back({"SOA", soa, "example.com          SOA      ns1.example.com hostmaster.example.com 4294967295 1200 "
                                 "180 1209600 600"});

    dns_record_t null_rr = rec("n.example.com", DNS_T_NULL);
    null_rr.data_length = 17;
    cases.push_back({"NULL", null_rr, "n.example.com        NULL     len:17"});

    dns_record_t hinfo = rec("h.example.com", DNS_T_HINFO);
    hinfo.strings = {"x86", "Windows"};
    cases.push_back({"HINFO", hinfo, "h.example.com        HINFO    \"x86\" \"Windows\""});

    dns_record_t minfo = rec("m.example.com", DNS_T_MINFO);
    minfo.host = "admin.example.com";
    minfo.mailbox = "errors.example.com";
    cases.push_back({"MINFO", minfo, "m.example.com        MINFO    admin.example.com errors.example.com"});

    dns_record_t mx = rec("example.com", DNS_T_MX);
    mx.preference = 65535;
    mx.host = "mail.example.com";
    cases.push_back({"MX", mx, "example.com          MX       65535 mail.example.com"});

    dns_record_t txt = rec("example.com", DNS_T_TXT);
    txt.strings = {"v=1", "x"};
    cases.push_back({"TXT two strings", txt, "example.com          TXT      \"v=1 x\""});
    txt.strings = {""};
    cases.push_back({"TXT one empty string", txt, "example.com          TXT      \"\""});

    dns_record_t srv = rec("_ldap._tcp.example.com", DNS_T_SRV);
    srv.preference = 10;
    srv.weight = 60;
    srv.port = 389;
    srv.host = "dc.example.com";
    // A longer owner name is not cut, the columns after it move.
    cases.push_back({"SRV", srv, "_ldap._tcp.example.com SRV      10 60 389 dc.example.com"});

    cases.push_back({"WKS has no data", rec("w.example.com", DNS_T_WKS), "w.example.com        WKS     "});
    cases.push_back({"unknown type", rec("example.com", 99), "example.com          T_99    "});
    dns_record_t aaaa = rec("example.com", DNS_T_AAAA);
    aaaa.address = "2001:db8::1";
    cases.push_back({"AAAA", aaaa, "example.com          AAAA     2001:db8::1"});
    return cases;
}

TEST(DnsRecordLine, EachTypeHasItsColumnsAndData)
{
    for (const line_case_t& c : line_cases())
        EXPECT_EQ(dns_record_line(c.record), c.line) << c.what;
}

TEST(DnsRecordLine, HostNamesOfEveryNameTypeAreListed)
{
    for (int type : {DNS_T_NS, DNS_T_MD, DNS_T_MF, DNS_T_MB, DNS_T_MG, DNS_T_MR, DNS_T_PTR}) {
        dns_record_t r = rec("1.2.0.192.in-addr.arpa", type);
        r.host = "host.example.com";
        EXPECT_EQ(dns_record_line(r), "1.2.0.192.in-addr.arpa " + dns_type_name(type) +
                                          std::string(8 - dns_type_name(type).size(), ' ') + " host.example.com")
            << type;
    }
}

TEST(DnsTypes, TableNamesInAnyCaseAndNothingElse)
{
    EXPECT_EQ(dns_type_number("mx"), DNS_T_MX);
    EXPECT_EQ(dns_type_number("Srv"), DNS_T_SRV);
    EXPECT_EQ(dns_type_number("ANY"), DNS_T_ANY);
    EXPECT_EQ(dns_type_number("null"), DNS_T_NULL);
    EXPECT_EQ(dns_type_number("aaaa"), DNS_T_AAAA);
    EXPECT_FALSE(dns_type_number("WKS")); // a name for the output only
    EXPECT_FALSE(dns_type_number("A "));
    EXPECT_FALSE(dns_type_number(""));
    EXPECT_EQ(dns_type_name(DNS_T_ANY), "ANY");
    EXPECT_EQ(dns_type_name(65535), "T_65535");
}

TEST(DnsRecordText, AnswerRecordsOnlyWithoutFinalLineFeed)
{
    dns_record_t a = rec("example.com", DNS_T_A);
    a.address = "192.0.2.1";
    dns_record_t authority = rec("example.com", DNS_T_NS);
    authority.host = "ns1.example.com";
    authority.section = 2;
    dns_record_t b = a;
    b.address = "192.0.2.2";

    EXPECT_EQ(dns_record_text({a}), "example.com          A        192.0.2.1");
    EXPECT_EQ(dns_record_text({a, authority, b}),
              "example.com          A        192.0.2.1\nexample.com          A        192.0.2.2");
    EXPECT_EQ(dns_record_text({authority}), "");
    EXPECT_EQ(dns_record_text({}), "");
}

TEST(DnsRecordText, AnswerRecordWithoutOwnerFailsOtherSectionsDoNot)
{
    dns_record_t a = rec("example.com", DNS_T_A);
    a.address = "192.0.2.1";
    dns_record_t nameless = a;
    nameless.owner.reset();
    EXPECT_FALSE(dns_record_text({a, nameless}));
    nameless.section = 3;
    EXPECT_EQ(dns_record_text({a, nameless}), "example.com          A        192.0.2.1");
}

TEST(DnsRecordText, CutAt2047Bytes)
{
    // 100 lines of 41 bytes and a line feed: 4200 bytes, cut to the buffer.
    std::vector<dns_record_t> records(100, rec("example.com", DNS_T_A));
    for (dns_record_t& r : records)
        r.address = "192.0.2.100";
    const std::optional<std::string> text = dns_record_text(records);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), DNS_TEXT_SIZE - 1);
    EXPECT_EQ(text->substr(0, 42), "example.com          A        192.0.2.100\n");

    // A single TXT string longer than a data buffer is taken up to 2047 bytes.
    dns_record_t txt = rec("t", DNS_T_TXT);
    txt.strings = {std::string(3000, 'x')};
    EXPECT_EQ(dns_record_line(txt).size(), 20 + 9 + 2 + (DNS_NAME_SIZE - 1) + 1);
}

TEST(DnsServerAddress, OnlyDottedIp4)
{
    EXPECT_EQ(dns_server_address("192.0.2.53"), (dns_ip4_t{192, 0, 2, 53}));
    EXPECT_EQ(dns_server_address("0.0.0.0"), (dns_ip4_t{0, 0, 0, 0}));
    EXPECT_EQ(dns_server_address("255.255.255.255"), (dns_ip4_t{255, 255, 255, 255}));
    for (const char* bad : {"", "256.0.0.1", "1.2.3", "1.2.3.4.5", "1.2.3.", "1..2.3", "a.b.c.d", "::1",
                            "localhost", " 1.2.3.4", "1.2.3.4 ", "1.2.3.0004"})
        EXPECT_FALSE(dns_server_address(bad)) << bad;
}

// These keys fail or answer before any resolver is asked.
TEST(DnsQueryItem, ParameterRules)
{
    struct {
        const char* params;
        dns_mode_t mode;
        int rc;
        std::optional<uint64_t> value;
    } cases[] = {
        {"1,2,3,4,5,6", dns_mode_t::answer, HANDLER_FAIL, std::nullopt},
        {"1,2,3,4,5,6", dns_mode_t::record, HANDLER_FAIL, std::nullopt},
        {",example.com,AAAAA", dns_mode_t::answer, HANDLER_FAIL, std::nullopt},
        {",example.com,WKS", dns_mode_t::record, HANDLER_FAIL, std::nullopt},
        // A server that cannot be asked is a failed query: 0, or a failed record list.
        {"dns.example.com,example.com", dns_mode_t::answer, HANDLER_OK, 0},
        {"::1,example.com,A", dns_mode_t::answer, HANDLER_OK, 0},
        {"300.0.0.1,example.com,A", dns_mode_t::record, HANDLER_FAIL, std::nullopt},
    };
    for (const auto& c : cases) {
        item_result_t result;
        EXPECT_EQ(dns_query_item(c.params, &result, c.mode), c.rc) << c.params;
        if (c.value) {
            ASSERT_TRUE(result.type & RESULT_HAS_UI64) << c.params;
            EXPECT_EQ(result.ui64, *c.value) << c.params;
        }
        result_free(&result);
    }
}

} // namespace
