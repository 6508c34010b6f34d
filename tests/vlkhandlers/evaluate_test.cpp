#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quiet_network.h"
#include "support/item_context_edit.h"
#include "vlkcommon/alias.h"
#include "vlkcommon/console.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/version.h"
#include "vlklog/log.h"
#include "vlkitems/evaluate.h"
#include "vlkitems/item_context.h"
#include "vlkitems/registry.h"
#include "vlkhandlers/item_tables.h"

namespace {

// The engine's warnings reach the log, as in the agent.
void log_item_warning(const char* text)
{
    vlk_log(LOGLVL_WARNING, "%s", text);
}

// Shows what the dispatcher handed over: the key in str, the parameter text in text.
int echo_handler(const char* key, const char* params, unsigned, item_result_t* result)
{
    set_result_str(result, key);
    set_result_text(result, params);
    return HANDLER_OK;
}

int throwing_handler(const char*, const char*, unsigned, item_result_t*)
{
    throw std::runtime_error("handler bug");
}

int failing_handler(const char*, const char*, unsigned, item_result_t* result)
{
    set_result_ui64(result, 7);
    set_result_dbl(result, 0.5);
    set_result_msg(result, "handler's own reason");
    return HANDLER_FAIL;
}

int flags_handler(const char*, const char*, unsigned flags, item_result_t* result)
{
    set_result_ui64(result, flags);
    return HANDLER_OK;
}

// The text of a test_item line without the CR that the Windows C runtime adds.
std::string without_cr(std::string text)
{
    std::erase(text, '\r');
    return text;
}

std::string padded(const std::string& key)
{
    return key.size() >= 45 ? key : key + std::string(45 - key.size(), ' ');
}

const char* const BUILT_IN_KEYS[] = {
    "agent.hostname", "agent.ping", "agent.version", "system.localtime", "system.run", "web.page.get",
    "web.page.perf", "web.page.regexp", "vfs.file.size", "vfs.file.time", "vfs.file.exists",
    "vfs.file.contents", "vfs.file.regexp", "vfs.file.regmatch", "vfs.file.md5sum", "vfs.file.cksum",
    "net.dns", "net.dns.record", "net.tcp.dns", "net.tcp.dns.query", "net.tcp.port", "system.hostname",
    "system.uname", "system.users.num", "log", "logrt", "eventlog", "vfs.fs.size", "vfs.fs.discovery",
    "net.tcp.listen", "net.if.in", "net.if.out", "net.if.total", "net.if.discovery", "net.if.list",
    "vm.memory.size", "proc.num", "system.cpu.util", "system.cpu.load", "system.cpu.num", "system.swap.size",
    "system.uptime", "service_state", "services", "perf_counter", "proc_info", "__UserPerfCounter",
    "net.tcp.service", "net.tcp.service.perf",
};

// Keys registered without ITEM_FLAG_PARAMS.
const char* const KEYS_WITHOUT_PARAMS[] = {
    "agent.hostname", "agent.ping", "agent.version", "system.uname", "system.users.num", "vfs.fs.discovery",
    "net.if.discovery", "net.if.list", "system.uptime",
};

class Registry : public ::testing::Test {
protected:
    void SetUp() override { registry_init(); }
    void TearDown() override { registry_free(); }
};

TEST_F(Registry, BuiltInTablesInOrder)
{
    const std::vector<item_handler_t>& entries = registry_entries();
    ASSERT_EQ(std::size(BUILT_IN_KEYS), entries.size());
    ASSERT_EQ(49u, entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        EXPECT_EQ(BUILT_IN_KEYS[i], entries[i].key) << i;
        EXPECT_NE(nullptr, entries[i].handler) << entries[i].key;
        EXPECT_FALSE(entries[i].command.has_value()) << entries[i].key;
        bool without = std::find_if(std::begin(KEYS_WITHOUT_PARAMS), std::end(KEYS_WITHOUT_PARAMS),
                                    [&](const char* k) { return entries[i].key == k; }) !=
                       std::end(KEYS_WITHOUT_PARAMS);
        EXPECT_EQ(without ? 0u : ITEM_FLAG_PARAMS, entries[i].flags) << entries[i].key;
        if (without) {
            EXPECT_FALSE(entries[i].test_params.has_value()) << entries[i].key;
        }
    }
}

TEST_F(Registry, TestParameters)
{
    const struct {
        const char* key;
        const char* params; // null: none
    } cases[] = {
        {"system.localtime", "utc"},
        {"vfs.file.time", "c:\\windows\\win.ini,modify"},
        {"net.tcp.port", ",80"},
        {"system.hostname", nullptr},
        {"services", nullptr},
        {"perf_counter", "\\System\\Processes"},
        {"__UserPerfCounter", ""},
        {"proc.num", "svchost.exe,"},
        {"net.tcp.service.perf", "ssh,127.0.0.1,22"},
    };
    for (const auto& c : cases) {
        const item_handler_t* entry = registry_find(c.key);
        ASSERT_NE(nullptr, entry) << c.key;
        ASSERT_EQ(c.params != nullptr, entry->test_params.has_value()) << c.key;
        if (c.params != nullptr) {
            EXPECT_EQ(c.params, *entry->test_params) << c.key;
        }
    }
    for (const char* dns : {"net.dns", "net.dns.record", "net.tcp.dns", "net.tcp.dns.query"}) {
        const std::string& params = *registry_find(dns)->test_params;
        EXPECT_EQ(',', params[0]) << dns;
        EXPECT_GT(params.size(), 1u) << dns;
    }
}

TEST_F(Registry, ServiceStateTestsTheServiceNameInForce)
{
    char saved[NAME_BUFFER_SIZE];
    std::strcpy(saved, service_name);
    std::strcpy(service_name, "Other Service");
    registry_init();
    std::strcpy(service_name, saved);
    EXPECT_EQ("Other Service", *registry_find("service_state")->test_params);
    registry_init();
    EXPECT_EQ(std::string(saved), *registry_find("service_state")->test_params);
}

TEST_F(Registry, AddFindFree)
{
    registry_add({"", ITEM_FLAG_PARAMS, echo_handler, std::nullopt, std::nullopt});
    EXPECT_EQ(49u, registry_entries().size());
    registry_add({"my.key", 0, echo_handler, "echo 1", std::nullopt});
    ASSERT_EQ(50u, registry_entries().size());
    const item_handler_t* found = registry_find("my.key");
    ASSERT_NE(nullptr, found);
    EXPECT_EQ("echo 1", *found->command);
    EXPECT_EQ(nullptr, registry_find("My.key"));
    EXPECT_EQ(nullptr, registry_find("my.key[]"));
    registry_free();
    EXPECT_TRUE(registry_entries().empty());
    EXPECT_EQ(nullptr, registry_find("agent.ping"));
}

class Evaluate : public Registry {
protected:
    void SetUp() override
    {
        Registry::SetUp();
        edit_item_context([&](item_context_t& ctx) { ctx.warn = log_item_warning; });
        registry_add({"test.echo", ITEM_FLAG_PARAMS, echo_handler, std::nullopt, "t1,t2"});
        registry_add({"test.echo.noparams", 0, echo_handler, std::nullopt, std::nullopt});
        registry_add({"test.echo.notest", ITEM_FLAG_PARAMS, echo_handler, std::nullopt, std::nullopt});
        registry_add({"test.throw", ITEM_FLAG_PARAMS, throwing_handler, std::nullopt, std::nullopt});
        registry_add({"test.fail", 0, failing_handler, std::nullopt, std::nullopt});
        registry_add({"test.flags", 0, flags_handler, std::nullopt, std::nullopt});
        registry_add({"test.user", ITEM_FLAG_PARAMS, echo_handler, "run $1 $2", std::nullopt});
        registry_add({"test.user.plain", 0, echo_handler, "run $1", std::nullopt});
        add_alias("ping", "agent.ping");
        add_alias("echo.alias", "test.echo[from alias]");
        add_alias("hop", "ping");
    }
    void TearDown() override
    {
        alias_list_free();
        edit_item_context([&](item_context_t& ctx) { ctx.hostname.reset(); });
        edit_item_context([&](item_context_t& ctx) { ctx.unsafe_user_parameters = 0; });
        edit_item_context([&](item_context_t& ctx) { ctx.warn = nullptr; });
        Registry::TearDown();
    }
};

struct dispatch_case {
    const char* key;
    unsigned flags;
    int rc;
    const char* seen_key;    // str set by echo_handler
    const char* seen_params; // text set by echo_handler
};

TEST_F(Evaluate, Dispatch)
{
    const dispatch_case cases[] = {
        {"test.echo", 0, SUCCEED, "test.echo", ""},
        {"test.echo[]", 0, SUCCEED, "test.echo[]", ""},
        {"test.echo[a, b]", 0, SUCCEED, "test.echo[a, b]", "a, b"},
        {"test.echo[a]", PROC_FLAG_TEST_PARAMS, SUCCEED, "test.echo[a]", "t1,t2"},
        {"test.echo.notest[a]", PROC_FLAG_TEST_PARAMS, SUCCEED, "test.echo.notest[a]", "a"},
        {"test.echo.noparams", 0, SUCCEED, "test.echo.noparams", ""},
        {"test.echo.noparams[]", 0, NOTSUPPORTED, nullptr, nullptr},
        {"echo.alias", 0, SUCCEED, "test.echo[from alias]", "from alias"},
        {"echo.alias[]", 0, NOTSUPPORTED, nullptr, nullptr},
        {"test.user[x,y]", 0, SUCCEED, "test.user[x,y]", "run x y"},
        {"test.user", 0, SUCCEED, "test.user", "run  "},
        {"test.user[a;b]", 0, NOTSUPPORTED, nullptr, nullptr},
        {"test.user.plain", 0, SUCCEED, "test.user.plain", "run $1"},
        {"test.user.plain[x]", 0, NOTSUPPORTED, nullptr, nullptr},
        {"Test.echo", 0, NOTSUPPORTED, nullptr, nullptr},
        {"no.such.key", 0, NOTSUPPORTED, nullptr, nullptr},
        {"test.echo [a]", 0, NOTSUPPORTED, nullptr, nullptr},
        {"test.echo[a", 0, NOTSUPPORTED, nullptr, nullptr},
        {"", 0, NOTSUPPORTED, nullptr, nullptr},
        {"test.throw[x]", 0, NOTSUPPORTED, nullptr, nullptr},
        {"log[x]", 0, NOTSUPPORTED, nullptr, nullptr},
        {"logrt[x]", 0, NOTSUPPORTED, nullptr, nullptr},
        {"eventlog[system]", 0, NOTSUPPORTED, nullptr, nullptr},
        {"hop", 0, NOTSUPPORTED, nullptr, nullptr}, // aliases are not resolved twice
    };
    for (const dispatch_case& c : cases) {
        item_result_t r;
        set_result_ui64(&r, 99); // stale values must not survive
        EXPECT_EQ(c.rc, evaluate_item(c.key, c.flags, &r)) << c.key;
        if (c.rc == SUCCEED) {
            EXPECT_EQ(RESULT_HAS_STR | RESULT_HAS_TEXT, r.type) << c.key;
            EXPECT_EQ(c.seen_key, r.str) << c.key;
            EXPECT_EQ(c.seen_params, r.text) << c.key;
        } else {
            EXPECT_EQ(RESULT_HAS_MSG, r.type) << c.key;
            EXPECT_EQ("VLK_NOTSUPPORTED", r.msg) << c.key;
        }
    }
}

TEST_F(Evaluate, AgentItems)
{
    item_result_t r;
    EXPECT_EQ(SUCCEED, evaluate_item("agent.ping", 0, &r));
    EXPECT_EQ(RESULT_HAS_UI64, r.type);
    EXPECT_EQ(1u, r.ui64);
    EXPECT_EQ(SUCCEED, evaluate_item("ping", 0, &r));
    EXPECT_EQ(1u, r.ui64);
    EXPECT_EQ(NOTSUPPORTED, evaluate_item("agent.ping[]", 0, &r));

    EXPECT_EQ(SUCCEED, evaluate_item("agent.version", 0, &r));
    EXPECT_STREQ(VLK_VERSION, result_get_str(&r));

    edit_item_context([&](item_context_t& ctx) { ctx.hostname.reset(); });
    EXPECT_EQ(NOTSUPPORTED, evaluate_item("agent.hostname", 0, &r));
    edit_item_context([&](item_context_t& ctx) { ctx.hostname = "monitored-1"; });
    EXPECT_EQ(SUCCEED, evaluate_item("agent.hostname", 0, &r));
    EXPECT_EQ(RESULT_HAS_STR, r.type);
    EXPECT_EQ("monitored-1", r.str);
}

TEST_F(Evaluate, FailureKeepsValuesAndReplacesTheMessage)
{
    item_result_t r;
    EXPECT_EQ(NOTSUPPORTED, evaluate_item("test.fail", 0, &r));
    EXPECT_EQ(RESULT_HAS_UI64 | RESULT_HAS_DBL | RESULT_HAS_MSG, r.type);
    EXPECT_EQ(7u, r.ui64);
    EXPECT_EQ("VLK_NOTSUPPORTED", r.msg);
}

TEST_F(Evaluate, CallerFlagsReachTheHandler)
{
    item_result_t r;
    EXPECT_EQ(SUCCEED, evaluate_item("test.flags", PROC_FLAG_LOCAL, &r));
    EXPECT_EQ(PROC_FLAG_LOCAL, r.ui64);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(SUCCEED, evaluate_item("test.flags", PROC_FLAG_ECHO_KEY | PROC_FLAG_TEST_PARAMS, &r));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(PROC_FLAG_ECHO_KEY | PROC_FLAG_TEST_PARAMS, r.ui64);
    EXPECT_EQ(padded("test.flags"), out);
}

TEST_F(Evaluate, ExpansionRefusalIsLogged)
{
    ::testing::internal::CaptureStderr();
    item_result_t r;
    EXPECT_EQ(NOTSUPPORTED, evaluate_item("test.user[C:\\]", 0, &r));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("item [test.user[C:\\]] error: Special characters "));
    edit_item_context([&](item_context_t& ctx) { ctx.unsafe_user_parameters = 1; });
    EXPECT_EQ(SUCCEED, evaluate_item("test.user[C:\\]", 0, &r));
    EXPECT_EQ("run C:\\ ", r.text);
}

TEST_F(Evaluate, LongKeys)
{
    item_result_t r;
    std::string params(2047 - std::strlen("test.echo[]"), 'p');
    std::string key = "test.echo[" + params + "]";
    EXPECT_EQ(SUCCEED, evaluate_item(key.c_str(), 0, &r));
    EXPECT_EQ(params, r.text);
    // One more character and the closing bracket falls behind the 2047 kept characters.
    key = "test.echo[" + params + "p]";
    EXPECT_EQ(NOTSUPPORTED, evaluate_item(key.c_str(), 0, &r));
}

TEST_F(Evaluate, TestItemLines)
{
    const struct {
        const char* key;
        unsigned flags;
        std::string line;
    } cases[] = {
        {"agent.ping", PROC_FLAG_ECHO_KEY, "agent.ping" + std::string(35, ' ') + " [u|1]\n"},
        {"no.such.key", PROC_FLAG_ECHO_KEY, padded("no.such.key") + " [m|VLK_NOTSUPPORTED]\n"},
        {"log[x]", PROC_FLAG_ECHO_KEY, padded("log[x]") + " [m|VLK_NOTSUPPORTED]\n"},
        {"test.fail", PROC_FLAG_ECHO_KEY, padded("test.fail") + " [u|7] [d|0.500000] [m|VLK_NOTSUPPORTED]\n"},
        {"test.echo", PROC_FLAG_ECHO_KEY | PROC_FLAG_TEST_PARAMS,
         padded("test.echo") + " [s|test.echo] [t|t1,t2]\n"},
        {"agent.ping", 0, " [u|1]\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        test_item(c.key, c.flags);
        EXPECT_EQ(c.line, without_cr(::testing::internal::GetCapturedStdout())) << c.key;
    }

    // Keys longer than the field are printed whole.
    std::string key = "test.echo[" + std::string(50, 'x') + "]";
    ::testing::internal::CaptureStdout();
    test_item(key.c_str(), PROC_FLAG_ECHO_KEY);
    EXPECT_EQ(key + " [s|" + key + "] [t|" + std::string(50, 'x') + "]\n",
              without_cr(::testing::internal::GetCapturedStdout()));
}

TEST_F(Registry, PrintAllItems)
{
    const std::string not_quiet = enter_quiet_network();
    if (!not_quiet.empty())
        GTEST_SKIP() << not_quiet;
    ::testing::internal::CaptureStdout();
    print_all_items();
    leave_quiet_network();
    std::istringstream out(without_cr(::testing::internal::GetCapturedStdout()));
    // One result line per key; a text value (vfs.file.contents of a file that is there, as
    // under Wine), a discovery document and the service list (one name a line) may continue
    // on lines of their own.
    std::vector<std::string> lines;
    bool in_text = false;
    for (std::string line; std::getline(out, line);) {
        if (lines.size() < std::size(BUILT_IN_KEYS) && line.starts_with(padded(BUILT_IN_KEYS[lines.size()]) + " [")) {
            in_text = line.find(" [t|") != std::string::npos || line.find(" [s|{") != std::string::npos ||
                      line.starts_with(padded("services") + " [s|");
            lines.push_back(line);
        } else {
            EXPECT_TRUE(in_text) << "after " << lines.size() << " keys: " << line;
        }
    }
    ASSERT_EQ(49u, lines.size());
    EXPECT_EQ("agent.ping" + std::string(35, ' ') + " [u|1]", lines[1]);
    EXPECT_EQ(padded("agent.version") + " [s|" + VLK_VERSION + "]", lines[2]);
    EXPECT_EQ(padded("system.cpu.util") + " [m|VLK_NOTSUPPORTED]", lines[37]);
    EXPECT_EQ(padded("log") + " [m|VLK_NOTSUPPORTED]", lines[24]);
}

TEST_F(Evaluate, ConcurrentCallersDoNotShareWorkBuffers)
{
    // Each thread asks for its own parameters; a shared buffer anywhere on the way would
    // hand one thread another's text.
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &wrong] {
            std::string params = "thread" + std::to_string(t) + "," + std::string(100 + t, 'x');
            std::string key = "test.user[" + params + "]";
            std::string expected = "run thread" + std::to_string(t) + " " + std::string(100 + t, 'x');
            for (int i = 0; i < 2000; i++) {
                item_result_t r;
                if (evaluate_item(key.c_str(), 0, &r) != SUCCEED || r.text != expected)
                    wrong[t]++;
                if (evaluate_item("ping", 0, &r) != SUCCEED || r.ui64 != 1)
                    wrong[t]++;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::vector<int>(4, 0), wrong);
}

TEST_F(Evaluate, SystemHostname)
{
    item_result_t r;
    for (const char* key : {"system.hostname", "system.hostname[]", "system.hostname[netbios]",
                            "system.hostname[host]"}) {
        EXPECT_EQ(SUCCEED, evaluate_item(key, 0, &r)) << key;
        EXPECT_EQ(RESULT_HAS_STR, r.type) << key;
        EXPECT_FALSE(r.str.empty()) << key;
    }
    evaluate_item("system.hostname", 0, &r);
    std::string plain = r.str;
    EXPECT_EQ(SUCCEED, evaluate_item("system.hostname[netbios]", 0, &r));
    EXPECT_EQ(plain, r.str);
    for (const char* key : {"system.hostname[dns]", "system.hostname[HOST]", "system.hostname[host,]",
                            "system.hostname[a,b]"}) {
        EXPECT_EQ(NOTSUPPORTED, evaluate_item(key, 0, &r)) << key;
        EXPECT_EQ(RESULT_HAS_MSG, r.type) << key;
    }
}

} // namespace
