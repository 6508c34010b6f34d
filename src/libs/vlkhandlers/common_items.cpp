#include "vlkhandlers/agent/agent_items.h"
#include "vlkhandlers/dns/dns_items.h"
#include "vlkhandlers/files/file_items.h"
#include "vlkhandlers/item_tables.h"
#include "vlkhandlers/netcheck/net_checks.h"
#include "vlkhandlers/system/system_hostname.h"
#include "vlkhandlers/system/system_items.h"
#include "vlkhandlers/commands/user_parameter.h"

namespace {

constexpr unsigned P = ITEM_FLAG_PARAMS;
// The DNS test requests ask the default resolver about a reserved public example domain.
constexpr const char* DNS_TEST_PARAMS = ",example.com";

item_handler_t row(const char* key, unsigned flags, item_handler_fn handler,
                   std::optional<std::string> test_params = std::nullopt)
{
    return {key, flags, handler, std::nullopt, std::move(test_params)};
}

} // namespace

std::vector<item_handler_t> common_item_table()
{
    return {
        row("system.localtime", P, system_localtime_handler, "utc"),
        row("system.run", P, system_run_handler, "echo test"),
        row("web.page.get", P, web_page_get_handler, "localhost,,80"),
        row("web.page.perf", P, web_page_perf_handler, "localhost,,80"),
        row("web.page.regexp", P, web_page_regexp_handler, "localhost,,80,OK"),
        row("vfs.file.size", P, vfs_file_size_handler, "c:\\windows\\win.ini"),
        row("vfs.file.time", P, vfs_file_time_handler, "c:\\windows\\win.ini,modify"),
        row("vfs.file.exists", P, vfs_file_exists_handler, "c:\\windows\\win.ini"),
        row("vfs.file.contents", P, vfs_file_contents_handler, "c:\\windows\\win.ini"),
        row("vfs.file.regexp", P, vfs_file_regexp_handler, "c:\\windows\\win.ini,fonts"),
        row("vfs.file.regmatch", P, vfs_file_regmatch_handler, "c:\\windows\\win.ini,fonts"),
        row("vfs.file.md5sum", P, vfs_file_md5sum_handler, "c:\\windows\\win.ini"),
        row("vfs.file.cksum", P, vfs_file_cksum_handler, "c:\\windows\\win.ini"),
        row("net.dns", P, net_dns_handler, DNS_TEST_PARAMS),
        row("net.dns.record", P, net_dns_record_handler, DNS_TEST_PARAMS),
        row("net.tcp.dns", P, net_dns_handler, DNS_TEST_PARAMS),
        row("net.tcp.dns.query", P, net_dns_record_handler, DNS_TEST_PARAMS),
        row("net.tcp.port", P, net_tcp_port_handler, ",80"),
        row("system.hostname", P, system_hostname_handler),
        row("system.uname", 0, system_uname_handler),
        row("system.users.num", 0, system_users_num_handler),
        row("log", P, only_active_handler, "logfile"),
        row("logrt", P, only_active_handler, "logfile"),
        row("eventlog", P, only_active_handler, "system"),
    };
}
