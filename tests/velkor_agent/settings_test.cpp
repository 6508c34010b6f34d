#include "velkor_agent/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velkor_agent/agent_settings.h"
#include "vlkcommon/alias.h"
#include "vlkcommon/result_codes.h"
#include "velkor_agent/agent_settings.h"
#include "vlkitems/item_context.h"
#include "vlkitems/evaluate.h"
#include "vlkitems/item_result.h"
#include "vlkitems/registry.h"
#include "vlkhandlers/item_tables.h"

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

namespace {

// Exit status -1: 255 on POSIX, the full -1 on Windows.
bool exited_minus_one(int status)
{
    return ExitedWithCode(255)(status) || ExitedWithCode(-1)(status);
}

::testing::Matcher<const std::string&> console_message(const std::string& message)
{
    // The closing bracket of the line's prefix and the newline pin both ends, so the message must
    // be the whole text of the line and not just a part of it.
    return HasSubstr("]: " + message + "\n");
}

// Six characters over the 64 that a host name may have, so a load that takes it must cut it.
const std::string LONG_NAME(70, 'n');

int long_name_handler(const char*, const char*, unsigned, item_result_t* result)
{
    set_result_str(result, LONG_NAME);
    return HANDLER_OK;
}

int failing_handler(const char*, const char*, unsigned, item_result_t*)
{
    return HANDLER_FAIL;
}

// The Timeout the handlers see, as a host name.
int context_timeout_handler(const char*, const char*, unsigned, item_result_t* result)
{
    set_result_str(result, "timeout " + std::to_string(item_context().timeout));
    return HANDLER_OK;
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = agent_settings_t{};
        registry_init();
        registry_add(item_handler_t{"test.long_name", 0, long_name_handler, std::nullopt, std::nullopt});
        registry_add(item_handler_t{"test.fail", 0, failing_handler, std::nullopt, std::nullopt});
        registry_add(item_handler_t{"test.timeout", 0, context_timeout_handler, std::nullopt, std::nullopt});
        // Named after the test, so that a death-test child that reruns the test body on
        // Windows writes and names the same files.
        dir_ = fs::current_path() /
               (std::string("settings_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }

    void TearDown() override
    {
        alias_list_free();
        registry_free();
        settings = agent_settings_t{};
        set_item_context({});
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Writes the configuration file and points settings.config_file at it.
    void configure(const std::string& content)
    {
        // The same file is overwritten on each call. Assigning a fresh agent_settings_t also drops
        // config_file, so a test that resets the settings must do so before it calls this.
        const fs::path path = dir_ / "velkor_agentd.conf";
        std::ofstream(path, std::ios::binary) << content;
        settings.config_file = path.string();
    }

    fs::path dir_;
};

// Reduces the server records to host and port pairs, which compare and print as plain values; the
// order of the list is kept.
std::vector<std::pair<std::string, unsigned>> active_servers()
{
    std::vector<std::pair<std::string, unsigned>> list;
    for (const active_server_t& server : settings.active_servers)
        list.emplace_back(server.host, server.port);
    return list;
}

TEST_F(SettingsTest, EmptyFileGivesEveryDefault)
{
    // Not quite empty: with the default of 3 agents a strict load demands Server, and without
    // Hostname the load would set hostname_item, which is expected to be unset below.
    configure("Server=127.0.0.1\nHostname=h\n");
    load_agent_settings(false);
    EXPECT_EQ(settings.buffer_size, 100);
    EXPECT_EQ(settings.buffer_send, 5);
    EXPECT_EQ(settings.log_file_size, 1);
    EXPECT_EQ(settings.timeout, 3);
    EXPECT_EQ(settings.listen_port, 10050);
    EXPECT_EQ(settings.debug_level, 3);
    EXPECT_EQ(settings.start_agents, 3);
    EXPECT_EQ(settings.refresh_active_checks, 120);
    EXPECT_EQ(settings.max_lines_per_second, 100);
    // These switches take 0 or 1, so a sum of 0 means that each of them is off.
    EXPECT_EQ(settings.allow_root + settings.enable_remote_commands + settings.log_remote_commands +
                  settings.unsafe_user_parameters,
              0);
    EXPECT_FALSE(settings.log_file.has_value());
    EXPECT_FALSE(settings.listen_ip.has_value());
    EXPECT_FALSE(settings.source_ip.has_value());
    EXPECT_FALSE(settings.hostname_item.has_value());
    EXPECT_TRUE(settings.active_servers.empty());
}

// Ties a key of the file to its accepted range, both ends included, and to the field it fills; the
// member pointer lets one loop check them all.
struct int_key_t {
    const char* key;
    int min;
    int max;
    int agent_settings_t::*field;
};

const int_key_t INT_KEYS[] = {
    {"BufferSize", 2, 65535, &agent_settings_t::buffer_size},
    {"BufferSend", 1, 3600, &agent_settings_t::buffer_send},
    {"LogFileSize", 0, 1024, &agent_settings_t::log_file_size},
    {"Timeout", 1, 30, &agent_settings_t::timeout},
    {"ListenPort", 1024, 32767, &agent_settings_t::listen_port},
    {"DebugLevel", 0, 4, &agent_settings_t::debug_level},
    {"StartAgents", 0, 100, &agent_settings_t::start_agents},
    {"RefreshActiveChecks", 60, 3600, &agent_settings_t::refresh_active_checks},
    {"MaxLinesPerSecond", 1, 1000, &agent_settings_t::max_lines_per_second},
    {"MaxLinesPerSecondLimit", 1000, 100000, &agent_settings_t::max_lines_per_second_limit},
    {"AllowRoot", 0, 1, &agent_settings_t::allow_root},
    {"EnableRemoteCommands", 0, 1, &agent_settings_t::enable_remote_commands},
    {"LogRemoteCommands", 0, 1, &agent_settings_t::log_remote_commands},
    {"UnsafeUserParameters", 0, 1, &agent_settings_t::unsafe_user_parameters},
};

TEST_F(SettingsTest, IntegerKeysAcceptTheirBounds)
{
    for (const bool at_max : {false, true}) {
        settings = agent_settings_t{};
        // ServerActive is needed for the pass with the minimum values: it sets StartAgents=0, and
        // a strict load stops when neither passive nor active checks are enabled.
        std::string content = "Server=s\nHostname=h\nServerActive=a\n";
        for (const int_key_t& k : INT_KEYS)
            content += std::string(k.key) + "=" + std::to_string(at_max ? k.max : k.min) + "\n";
        configure(content);
        load_agent_settings(false);
        for (const int_key_t& k : INT_KEYS)
            EXPECT_EQ(settings.*k.field, at_max ? k.max : k.min) << k.key;
    }
}

TEST_F(SettingsTest, IntegerKeysRejectValuesOutsideTheirBounds)
{
    // For BufferSize the two values are 1 and 65536. Each runs in its own death test, so one
    // refusal does not hide the next.
    for (const int_key_t& k : INT_KEYS) {
        // Below a lower bound of 0 is -1, which is no unsigned number at all.
        const long long outside[] = {static_cast<long long>(k.min) - 1, static_cast<long long>(k.max) + 1};
        for (const long long value : outside) {
            configure("Server=s\nHostname=h\n" + std::string(k.key) + "=" + std::to_string(value) + "\n");
            // Loaded leniently on purpose: a value out of range ends the process in that mode too.
            EXPECT_EXIT(load_agent_settings(true), ExitedWithCode(1),
                        console_message("wrong value of [" + std::string(k.key) + "] in config file [" +
                                        settings.config_file + "], line 3"))
                << k.key << "=" << value;
        }
    }
}

TEST_F(SettingsTest, MaxLinesPerSecondLimitRaisesMaxLinesPerSecondWhereverItStands)
{
    const struct {
        const char* lines;
        int expected;  // -1: refused at line 4
    } cases[] = {
        {"MaxLinesPerSecond=100000\nMaxLinesPerSecondLimit=100000\n", 100000},
        {"MaxLinesPerSecondLimit=20000\nMaxLinesPerSecond=20000\n", 20000},
        {"MaxLinesPerSecondLimit=20000\nMaxLinesPerSecond=20001\n", -1},
        {"MaxLinesPerSecondLimit=1000\nMaxLinesPerSecond=1001\n", -1},
        // The first line above the limit is the one reported, as the file is read.
        {"MaxLinesPerSecondLimit=1000\nMaxLinesPerSecond=5000\nMaxLinesPerSecond=6000\n", -1},
    };
    for (const auto& c : cases) {
        settings = agent_settings_t{};
        configure(std::string("Server=s\nHostname=h\n") + c.lines);
        if (c.expected >= 0) {
            load_agent_settings(true);
            EXPECT_EQ(settings.max_lines_per_second, c.expected) << c.lines;
        } else {
            EXPECT_EXIT(load_agent_settings(true), ExitedWithCode(1),
                        console_message("wrong value of [MaxLinesPerSecond] in config file [" + settings.config_file +
                                        "], line 4"))
                << c.lines;
        }
    }
}

TEST_F(SettingsTest, IntegerDefaultsAreInRange)
{
    // Defaults do not pass through the file's range check, so a default outside its own range
    // would otherwise go unnoticed.
    const agent_settings_t defaults{};
    for (const int_key_t& k : INT_KEYS) {
        EXPECT_GE(defaults.*k.field, k.min) << k.key;
        EXPECT_LE(defaults.*k.field, k.max) << k.key;
    }
}

TEST_F(SettingsTest, IntegerSuffixes)
{
    // K, M, G and T multiply by powers of 1024: 63K is 63 * 1024 = 64512 and fits, while 1M is
    // 1048576 and far above the highest port. A lower-case k and a doubled suffix are refused as
    // wrong values, not read as plain numbers.
    const struct {
        const char* line;
        int agent_settings_t::*field;
        int expected; // -1: refused
    } cases[] = {
        {"BufferSize=63K", &agent_settings_t::buffer_size, 64512},
        {"BufferSize=64K", &agent_settings_t::buffer_size, -1}, // 65536, one above the maximum
        {"LogFileSize=1K", &agent_settings_t::log_file_size, 1024},
        {"ListenPort=1K", &agent_settings_t::listen_port, 1024},
        {"ListenPort=1M", &agent_settings_t::listen_port, -1},
        {"StartAgents=0G", &agent_settings_t::start_agents, 0},
        {"DebugLevel=0T", &agent_settings_t::debug_level, 0},
        // The low 32 bits of these are 0, inside the range: the bound is checked on the whole number.
        {"LogFileSize=4G", &agent_settings_t::log_file_size, -1},
        {"AllowRoot=1T", &agent_settings_t::allow_root, -1},
        {"BufferSize=1k", &agent_settings_t::buffer_size, -1},
        {"Timeout=1KK", &agent_settings_t::timeout, -1},
    };
    for (const auto& c : cases) {
        // Clears what the case before has loaded, so that its value cannot pass for this one's
        // result.
        settings = agent_settings_t{};
        configure(std::string("Server=s\nHostname=h\n") + c.line + "\n");
        if (c.expected >= 0) {
            load_agent_settings(true);
            EXPECT_EQ(settings.*c.field, c.expected) << c.line;
            continue;
        }
        const std::string line(c.line);
        // The message names the key alone, so the text before the equals sign is cut out:
        // BufferSize=64K gives BufferSize.
        const std::string key = line.substr(0, line.find('='));
        EXPECT_EXIT(load_agent_settings(true), ExitedWithCode(1),
                    console_message("wrong value of [" + key + "] in config file [" + settings.config_file +
                                    "], line 3"))
            << c.line;
    }
}

TEST_F(SettingsTest, SuffixedIntegerAndUnknownKey)
{
    configure("Server=s\nHostname=h\nBufferSize=1K\n");
    load_agent_settings(false);
    EXPECT_EQ(settings.buffer_size, 1024);

    // An unknown key is an error even in a lenient load, so a misspelt parameter cannot pass
    // unnoticed in either mode.
    configure("Server=s\nHostname=h\nNoSuchKey=1\n");
    EXPECT_EXIT(load_agent_settings(true), ExitedWithCode(1),
                console_message("unknown parameter [NoSuchKey] in config file [" + settings.config_file +
                                "], line 3"));
}

TEST_F(SettingsTest, ListsKeepEveryLineInOrder)
{
    // The two aliases have another key between them, which shows that each key collects its own
    // lines. The values are stored unparsed, with the quotes of the counter path still in them.
    configure("Server=s\nHostname=h\nAlias=a:agent.ping\nUserParameter=u,echo 1\nAlias=b:agent.version\n"
              "PerfCounter=p,\"\\System\\Threads\",5\n");
    load_agent_settings(false);
    EXPECT_EQ(settings.aliases, (std::vector<std::string>{"a:agent.ping", "b:agent.version"}));
    EXPECT_EQ(settings.user_parameters, (std::vector<std::string>{"u,echo 1"}));
    EXPECT_EQ(settings.perf_counters, (std::vector<std::string>{"p,\"\\System\\Threads\",5"}));
    free_setting_lists();
    EXPECT_TRUE(settings.aliases.empty());
    EXPECT_TRUE(settings.user_parameters.empty());
    EXPECT_TRUE(settings.perf_counters.empty());
}

TEST_F(SettingsTest, HostnameDefaultsToSystemHostname)
{
    configure("Server=s\n");
    item_result_t expected;
    ASSERT_EQ(evaluate_item("system.hostname", PROC_FLAG_LOCAL, &expected), SUCCEED);
    std::string name = result_get_str(&expected);
    if (name.size() > 64)
        name.resize(64);

    load_agent_settings(true);
    EXPECT_EQ(settings.hostname_item, "system.hostname");
    EXPECT_EQ(settings.hostname, name);
}

TEST_F(SettingsTest, HostnameFromItemIsCutAt64WithWarning)
{
    configure("Server=s\nHostnameItem=test.long_name\n");
    ::testing::internal::CaptureStderr();
    load_agent_settings(false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string cut(64, 'n');
    EXPECT_EQ(settings.hostname, cut);
    EXPECT_THAT(err, HasSubstr("hostname truncated to [" + cut + "])"));
}

TEST_F(SettingsTest, HostnameItemThatFails)
{
    configure("Server=s\nHostnameItem=test.fail\n");
    // Both texts must appear in the output of one run: the failed item alone does not stop a
    // strict load, the host name still missing after it does.
    EXPECT_EXIT(load_agent_settings(false), exited_minus_one,
                ::testing::AllOf(HasSubstr("failed to get system hostname from [test.fail])"),
                                 HasSubstr("hostname is not defined")));

    // Leniently the host name just stays unset.
    ::testing::internal::CaptureStderr();
    load_agent_settings(true);
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(settings.hostname.has_value());
}

TEST_F(SettingsTest, HostnameWinsOverHostnameItem)
{
    configure("Server=s\nHostname=my host\nHostnameItem=test.long_name\n");
    ::testing::internal::CaptureStderr();
    load_agent_settings(false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The item would have given 70 letters, so this value can only come from the Hostname line;
    // having both is reported but does not stop the load.
    EXPECT_EQ(settings.hostname, "my host");
    EXPECT_THAT(err, HasSubstr("both Hostname and HostnameItem defined, using [my host]"));
}

TEST_F(SettingsTest, HandlersSeeTheLoadedSettings)
{
    // The host name item already runs with the configured Timeout, and agent.hostname then
    // returns what it gave.
    configure("Server=s\nHostnameItem=test.timeout\nTimeout=7\nSourceIP=127.0.0.2\nUnsafeUserParameters=1\n"
              "EnableRemoteCommands=1\nLogRemoteCommands=1\n");
    load_agent_settings(false);
    const item_context_t& context = item_context();
    EXPECT_EQ(context.timeout, 7);
    EXPECT_EQ(context.source_ip, "127.0.0.2");
    EXPECT_EQ(context.hostname, "timeout 7");
    EXPECT_EQ(context.unsafe_user_parameters, 1);
    EXPECT_EQ(context.enable_remote_commands, 1);
    EXPECT_EQ(context.log_remote_commands, 1);
    item_result_t result;
    ASSERT_EQ(evaluate_item("agent.hostname", 0, &result), SUCCEED);
    EXPECT_EQ(result.str, "timeout 7");
    result_free(&result);

    // A second load starts from the new file, not from what the first one installed.
    settings = agent_settings_t{};
    configure("Server=s\nHostname=h2\n");
    load_agent_settings(false);
    EXPECT_EQ(item_context().timeout, 3);
    EXPECT_FALSE(item_context().source_ip.has_value());
    EXPECT_EQ(item_context().hostname, "h2");
}

TEST_F(SettingsTest, ValidateHostname)
{
    // The length limit is tested from both sides, 64 accepted and 65 refused. A blank is allowed
    // inside a name but a tab is not, and bytes outside ASCII are refused, as is an empty name.
    const struct {
        std::string name;
        int expected;
    } cases[] = {
        {"web01", SUCCEED},
        {"my host", SUCCEED},
        {"a-b.c_D9", SUCCEED},
        {std::string(64, 'x'), SUCCEED},
        {std::string(65, 'x'), FAIL},
        {"", FAIL},
        {"a/b", FAIL},
        {"a:b", FAIL},
        {"tab\there", FAIL},
        {"caf\xc3\xa9", FAIL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_hostname(c.name.c_str()), c.expected) << c.name;
}

TEST_F(SettingsTest, StartUpChecks)
{
    const std::string too_long(65, 'h');
    // A missing Server ends with status 1, the other cases with -1. The last two have a
    // ServerActive line that names no host, and this counts as having no active checks at all.
    const struct {
        std::string config;
        std::string message;
        int status; // 1 or -1
    } cases[] = {
        {"Hostname=h\n", "StartAgents is not 0, parameter Server must be defined", 1},
        {"Server=s\nHostname=" + too_long + "\n", "invalid host name: [" + too_long + "]", -1},
        {"Server=s\nHostname=bad/name\n", "invalid host name: [bad/name]", -1},
        {"Hostname=h\nStartAgents=0\n", "either active or passive checks must be enabled", -1},
        {"Hostname=h\nStartAgents=0\nServerActive=\n", "either active or passive checks must be enabled", -1},
        {"Hostname=h\nStartAgents=0\nServerActive=,,\n", "either active or passive checks must be enabled", -1},
    };
    for (const auto& c : cases) {
        configure(c.config);
        // Status 1 is matched against a complete console line; for -1 just the message text is
        // looked for, whatever stands around it.
        if (c.status == 1) {
            EXPECT_EXIT(load_agent_settings(false), ExitedWithCode(1), console_message(c.message)) << c.config;
        } else {
            EXPECT_EXIT(load_agent_settings(false), exited_minus_one, HasSubstr(c.message)) << c.config;
        }
        // None of these stop the -p and -t modes.
        settings = agent_settings_t{};
        // The reset above also dropped the path, so the file has to be written and named again
        // before the lenient load, which runs in the test process itself and must return.
        configure(c.config);
        load_agent_settings(true);
    }
}

TEST_F(SettingsTest, ActiveOnlyAgentNeedsNoServer)
{
    // StartAgents=0 lifts the need for Server, and the one active server satisfies the rule that
    // some kind of check must be enabled. Its entry has no port, so 10051 is filled in.
    configure("Hostname=h\nStartAgents=0\nServerActive=127.0.0.1\n");
    load_agent_settings(false);
    EXPECT_EQ(active_servers(), (std::vector<std::pair<std::string, unsigned>>{{"127.0.0.1", 10051}}));
    // The raw text of the line is dropped once it has been split into active_servers, so later
    // code must use the list.
    EXPECT_FALSE(settings.server_active.has_value());
}

TEST_F(SettingsTest, LenientLoadAcceptsMissingFile)
{
    settings.config_file = (dir_ / "missing.conf").string();
    settings.hostname = "preset";
    load_agent_settings(true);
    // A lenient load without a file leaves the preset name alone; it is not replaced by the name
    // of the system.
    EXPECT_EQ(settings.hostname, "preset");

    EXPECT_EXIT(load_agent_settings(false), ExitedWithCode(1),
                HasSubstr("]: cannot open config file [" + settings.config_file + "]: ["));
}

TEST_F(SettingsTest, ServerActiveEntries)
{
    using list_t = std::vector<std::pair<std::string, unsigned>>;
    // A port after an IPv6 address needs brackets, while a bare ::1 is taken whole as an address
    // with the default port. Entries differ if host or port differs, with case counting: a and
    // a:10052 are two servers, and so are a and A.
    const struct {
        const char* value;
        list_t expected;
    } cases[] = {
        {"127.0.0.1,[::1]:10052,example:10053,::1",
         {{"127.0.0.1", 10051}, {"::1", 10052}, {"example", 10053}, {"::1", 10051}}},
        {"a,a:10052", {{"a", 10051}, {"a", 10052}}},
        {"a,A", {{"a", 10051}, {"A", 10051}}},
        {"[fe80::1]:10052,[fe80::1]", {{"fe80::1", 10052}, {"fe80::1", 10051}}},
        {"h:0,h:65535,h:00001", {{"h", 0}, {"h", 65535}, {"h", 1}}},
        // Empty entries name no server: no thread may start with an empty host.
        {"a,,b", {{"a", 10051}, {"b", 10051}}},
        {"a,", {{"a", 10051}}},
        {",a,,,", {{"a", 10051}}},
        {",", {}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty list, so entries of an earlier case can neither show in
        // the comparison nor count as duplicates.
        settings.active_servers.clear();
        parse_server_active(c.value);
        EXPECT_EQ(active_servers(), c.expected) << c.value;
    }
}

TEST_F(SettingsTest, ServerActiveErrors)
{
    const struct {
        const char* value;
        const char* entry;
        const char* problem;
    } cases[] = {
        {"a:99999", "a:99999", "is invalid"},
        {"ok,a:123456", "a:123456", "is invalid"},
        {"a:", "a:", "is invalid"},
        {"a:b", "a:b", "is invalid"},
        {"a:-1", "a:-1", "is invalid"},
        {"host:1:2", "host:1:2", "is invalid"},
        {"[::1]x", "[::1]x", "is invalid"},
        {"[::1]:", "[::1]:", "is invalid"},
        {"[::1", "[::1", "is invalid"},
        {"[host]", "[host]", "is invalid"},
        {"[127.0.0.1]:10051", "[127.0.0.1]:10051", "is invalid"},
        {"a,a", "a", "specified more than once"},
        {"a:10051,b,a", "a", "specified more than once"},
        {"[::1],::1", "::1", "specified more than once"},
        {":10052", ":10052", "is invalid"},
        {"a,:1", ":1", "is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(parse_server_active(c.value), ExitedWithCode(1),
                    console_message("error parsing a \"ServerActive\" option: address \"" + std::string(c.entry) +
                                    "\" " + c.problem))
            << c.value;
    }
}

TEST_F(SettingsTest, ServerActiveFromFile)
{
    configure("Server=s\nHostname=h\nServerActive=[::1]:10052\n");
    load_agent_settings(false);
    EXPECT_EQ(active_servers(), (std::vector<std::pair<std::string, unsigned>>{{"::1", 10052}}));

    configure("Server=s\nHostname=h\nServerActive=a:99999\n");
    // A bad server address stops a lenient load as well, unlike a missing one.
    EXPECT_EXIT(load_agent_settings(true), ExitedWithCode(1),
                console_message("error parsing a \"ServerActive\" option: address \"a:99999\" is invalid"));
}

TEST_F(SettingsTest, PerfCounterLines)
{
    // A line has exactly three fields: key, counter path and interval. The interval may have seven
    // digits but not eight, and a key or path of 2048 characters is refused. A quote that is never
    // closed is reported for the field it opens.
    const struct {
        std::string line;
        int result;
        const char* reason;
    } cases[] = {
        {"a,\"\\Processor(_Total)\\% Processor Time\",60", SUCCEED, nullptr},
        {"a,b", FAIL, "cannot parse interval"},
        {"a,b,c,d", FAIL, "required parameter missing"},
        {"a,b,1234567", SUCCEED, nullptr},
        {"a,b,12345678", FAIL, "cannot parse interval"},
        {"\"a,b,1", FAIL, "cannot parse key"},
        {"a,\"b,1", FAIL, "cannot parse counter path"},
        {std::string(2048, 'k') + ",b,1", FAIL, "cannot parse key"},
        {"a," + std::string(2048, 'p') + ",1", FAIL, "cannot parse counter path"},
    };
    for (const auto& c : cases) {
        perf_counter_line_t counter;
        const char* reason = nullptr;
        ASSERT_EQ(parse_perf_counter_line(c.line.c_str(), &counter, &reason), c.result) << c.line;
        // The reason is compared for failures alone; the cases that succeed have none to compare
        // with.
        if (c.result == FAIL) {
            EXPECT_STREQ(reason, c.reason) << c.line;
        }
    }

    perf_counter_line_t counter;
    const char* reason = nullptr;
    ASSERT_EQ(parse_perf_counter_line("a,\"\\Processor(_Total)\\% Processor Time\",60", &counter, &reason), SUCCEED);
    EXPECT_EQ(counter.key, "a");
    // The quotes around the path are removed, while its backslashes and inner blank are kept as
    // they are.
    EXPECT_EQ(counter.path, "\\Processor(_Total)\\% Processor Time");
    EXPECT_EQ(counter.period, 60);
}

TEST_F(SettingsTest, RegistrationFailures)
{
    settings.perf_counters = {"a,b"};
    // The exit happens in the child process, so the test goes on with the next list.
    EXPECT_EXIT(register_perf_counters(), exited_minus_one, HasSubstr("PerfCounter 'a,b' FAILED: cannot parse interval"));
    // A line that parses still needs a running collector to take its counter.
    settings.perf_counters = {"a,\"\\System\\Threads\",60"};
    EXPECT_EXIT(register_perf_counters(), exited_minus_one,
                HasSubstr("PerfCounter 'a,\"\\System\\Threads\",60' FAILED: cannot add counter"));
    settings.perf_counters.clear();

    settings.user_parameters = {"no comma here"};
    EXPECT_EXIT(register_user_parameters(), exited_minus_one,
                HasSubstr("UserParameter \"no comma here\" FAILED: not comma-separated"));
    // agent.ping is already registered as a built-in item, so a user parameter cannot take over
    // its key.
    settings.user_parameters = {"agent.ping,echo 1"};
    EXPECT_EXIT(register_user_parameters(), exited_minus_one,
                HasSubstr("failed to add UserParameter \"agent.ping\": duplicate key"));
    settings.user_parameters.clear();

    settings.aliases = {"a:agent.ping", "no colon"};
    // The first alias is valid; the message must name the second one, since a single bad line is
    // enough to stop the agent.
    EXPECT_EXIT(register_aliases(), exited_minus_one, HasSubstr("Alias \"no colon\" FAILED: not colon-separated"));
}

TEST_F(SettingsTest, UserParametersAreSplitAtTheFirstComma)
{
    // The first comma ends the key, so the command of my.key keeps its own comma and becomes "echo
    // 1,2". The bad key stands in the middle to show that the lines after it are still registered.
    settings.user_parameters = {"my.key,echo 1,2", "my.bad[a],echo 1", "my.args[*],echo $1"};
    ::testing::internal::CaptureStderr();
    register_user_parameters();
    // An invalid key is just reported and skipped, unlike a missing comma or a duplicate key,
    // which end the process.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("failed to add UserParameter \"my.bad[a]\": invalid key"));
    ASSERT_NE(registry_find("my.key"), nullptr);
    EXPECT_EQ(registry_find("my.key")->command, "echo 1,2");
    EXPECT_EQ(registry_find("my.bad"), nullptr);
    // The [*] is not part of the stored key: my.args[*] is found as my.args, with $1 left
    // unexpanded in its command.
    ASSERT_NE(registry_find("my.args"), nullptr);
    EXPECT_EQ(registry_find("my.args")->command, "echo $1");
}

TEST_F(SettingsTest, EmptyListsRegisterNothing)
{
    // With empty lists these calls must simply return; an exit here would end the whole test
    // program.
    register_perf_counters();
    register_user_parameters();
    register_aliases();
    EXPECT_EQ(alias_get_target("a"), nullptr);
}

TEST_F(SettingsTest, AliasesAreHandedToTheAliasList)
{
    // The first colon ends the name and later ones belong to the target, so x keeps its ":more".
    settings.aliases = {"ping:agent.ping", "x:net.tcp.service[http,,80]:more"};
    register_aliases();
    ASSERT_NE(alias_get_target("ping"), nullptr);
    EXPECT_STREQ(alias_get_target("ping"), "agent.ping");
    ASSERT_NE(alias_get_target("x"), nullptr);
    EXPECT_STREQ(alias_get_target("x"), "net.tcp.service[http,,80]:more");

    item_result_t result;
    // Evaluating the alias name gives the value of its target, agent.ping, which is 1.
    ASSERT_EQ(evaluate_item("ping", 0, &result), SUCCEED);
    ASSERT_NE(result_get_ui64(&result), nullptr);
    EXPECT_EQ(*result_get_ui64(&result), 1u);

    // A name used twice stops the agent.
    settings.aliases = {"ping:agent.version"};
    // The settings list now holds a single entry; the clash is with the ping that the earlier
    // register_aliases call put into the alias list, so this check must come after that call.
    EXPECT_EXIT(register_aliases(), exited_minus_one, HasSubstr("duplicate name"));
}

TEST_F(SettingsTest, SampleConfigurationLoadsStrictly)
{
    // Uses the configuration file named by the build in place of one written by configure, so a
    // change to that file has to keep the values below in step.
    settings.config_file = VLK_SAMPLE_CONFIG;
    ::testing::internal::CaptureStderr();
    load_agent_settings(false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Even a warning fails the test, so the sample must load strictly without any output on
    // stderr.
    EXPECT_EQ(err, "");
    EXPECT_EQ(settings.server, "127.0.0.1");
    EXPECT_EQ(settings.hostname, "velkor-test-host");
    EXPECT_EQ(settings.log_file, "/tmp/velkor_agentd.log");
    EXPECT_EQ(settings.listen_port, 10050);
    EXPECT_EQ(settings.start_agents, 3);
    EXPECT_TRUE(settings.active_servers.empty());
    EXPECT_TRUE(settings.aliases.empty());
}

} // namespace
