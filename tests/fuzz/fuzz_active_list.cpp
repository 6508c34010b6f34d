// Fuzz target for a server's reply to the request for active checks: the bytes are parsed and
// merged into a check list that already holds two checks, exactly as the active-checks thread
// does it, global regular expressions included. The merged list must stay consistent (one
// check per key_orig, sane positions and intervals, every stored rule complete), and merging
// the same reply a second time must change nothing but what a merge may change.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "velkor_agent/active_checks.h"
#include "velkor_agent/agent_settings.h"
#include "vlkcommon/global_regexp.h"
#include "vlkcommon/result_codes.h"
#include "vlklog/log.h"

namespace {

// A framed reply may be far larger, but nothing in the parse depends on more.
constexpr size_t MAX_INPUT = 1 << 20;

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

#define CHECK(cond)          \
    do {                     \
        if (!(cond))         \
            broken(#cond);   \
    } while (0)

void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    settings = agent_settings_t{};
    settings.hostname = "fuzz";
    // Level 0: the parse's warnings would only slow the run down.
    vlk_log_open(LOG_TARGET_CONSOLE, 0, nullptr);
}

struct check_state_t {
    std::string key;
    uint64_t lastlogsize;
    int mtime;
    int refresh;
    int status;
};

std::vector<check_state_t> snapshot()
{
    std::vector<check_state_t> out;
    for (const active_check_t& c : active_check_list())
        out.push_back({c.key, c.position.lastlogsize, c.position.mtime, c.refresh, c.status});
    return out;
}

std::vector<std::string> regexp_snapshot()
{
    std::vector<std::string> out;
    const active_regexps_t& r = active_regexp_list();
    for (int i = 0; i < r.count; i++) {
        const global_regexp_t& e = r.list[i];
        out.push_back(std::string(e.name) + '\x01' + e.expression + '\x01' + std::to_string(e.expression_type) +
                      '\x01' + std::to_string(static_cast<int>(e.exp_delimiter)) + '\x01' +
                      std::to_string(e.case_sensitive));
    }
    return out;
}

void check_list()
{
    std::set<std::string> key_origs;
    for (const active_check_t& c : active_check_list()) {
        CHECK(key_origs.insert(c.key_orig).second);
        CHECK(!c.key.empty() && !c.key_orig.empty());
        CHECK(c.key.size() < CHECK_VALUE_BUFFER_SIZE && c.key_orig.size() < CHECK_VALUE_BUFFER_SIZE);
        CHECK(c.position.mtime >= 0);
        CHECK(c.status == CHECK_ACTIVE || c.status == CHECK_NOT_SUPPORTED);
        CHECK(check_interval(c) >= MIN_CHECK_INTERVAL);
        CHECK(c.start_at_end == 0 || c.start_at_end == 1);
    }
    const active_regexps_t& r = active_regexp_list();
    CHECK(r.count >= 0 && r.count <= r.capacity);
    CHECK(r.count == 0 || r.list != nullptr);
    for (int i = 0; i < r.count; i++) {
        CHECK(r.list[i].name != nullptr && r.list[i].expression != nullptr);
        CHECK(r.list[i].expression[0] != '\0');
        CHECK(std::strlen(r.list[i].name) < CHECK_VALUE_BUFFER_SIZE);
        CHECK(std::strlen(r.list[i].expression) < CHECK_VALUE_BUFFER_SIZE);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > MAX_INPUT)
        return 0;
    setup();

    init_active_metrics();
    // Checks the agent already runs, with positions of its own: a reply naming them merges.
    add_check("log[/var/log/app.log]", "log[/var/log/app.log]", 30, 100, 5);
    add_check("agent.ping", "agent.ping", 60, 0, 0);
    active_check_list()[0].position.lastlogsize = 4000;
    active_check_list()[0].position.mtime = 9;

    // The parse works in place, on exactly the bytes of the reply.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const int first = parse_list_of_checks(text.data());
    CHECK(first == SUCCEED || first == FAIL);
    check_list();
    const std::vector<check_state_t> after_first = snapshot();
    const std::vector<std::string> rules_first = regexp_snapshot();

    // The same reply again: nothing is added, the same checks stay active with the same keys
    // and delays, and the positions the first merge left are kept.
    std::vector<char> again(data, data + size);
    again.push_back('\0');
    CHECK(parse_list_of_checks(again.data()) == first);
    check_list();
    const std::vector<check_state_t> after_second = snapshot();
    CHECK(after_second.size() == after_first.size());
    for (size_t i = 0; i < after_first.size(); i++) {
        const check_state_t& a = after_first[i];
        const check_state_t& b = after_second[i];
        CHECK(a.status == b.status);
        if (a.status == CHECK_ACTIVE) {
            CHECK(a.key == b.key && a.refresh == b.refresh);
            CHECK(a.lastlogsize == b.lastlogsize && a.mtime == b.mtime);
        }
    }
    CHECK(regexp_snapshot() == rules_first);

    free_active_metrics();
    return 0;
}
