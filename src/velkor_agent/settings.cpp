#include "velkor_agent/settings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "velkor_agent/agent_settings.h"
#include "vlkcommon/alias.h"
#include "vlkcommon/console.h"
#include "vlkcommon/numbers.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/utf16.h"
#include "vlkconfig/config_file.h"
#include "vlklog/log.h"
#include "vlkitems/evaluate.h"
#include "vlkcollect/perf_collector.h"
#include "vlkperf/perf_access.h"
#include "vlkitems/item_context.h"
#include "vlkitems/item_key.h"
#include "vlkitems/item_result.h"
#include "vlkitems/registry.h"
#include "vlkhandlers/commands/user_parameter.h"

namespace {

// "65535" is the longest valid port, so a sixth digit is refused even when it is a leading zero,
// as in "010051".
constexpr std::size_t MAX_PORT_DIGITS = 5;
constexpr std::size_t PERF_KEY_BUFFER_SIZE = 2048;
constexpr std::size_t PERF_PATH_BUFFER_SIZE = 2048;
constexpr std::size_t PERF_PERIOD_BUFFER_SIZE = 8;
constexpr int PERF_COUNTER_PARAMS = 3;

// Logs nothing itself: each caller writes its critical line, with the configuration line in it,
// before calling.
[[noreturn]] void registration_failed()
{
    std::exit(-1);
}

// lines_max: the highest MaxLinesPerSecond accepted.
void read_config_file(bool lenient, int lines_max)
{
    // No key is mandatory; integer bounds of 0 mean "no bound".
    const cfg_param_t table[] = {
        cfg_string("Server", &settings.server, CFG_OPTIONAL),
        cfg_string("ServerActive", &settings.server_active, CFG_OPTIONAL),
        cfg_string("Hostname", &settings.hostname, CFG_OPTIONAL),
        cfg_string("HostnameItem", &settings.hostname_item, CFG_OPTIONAL),
        cfg_int("BufferSize", &settings.buffer_size, CFG_OPTIONAL, 2, 65535),
        cfg_int("BufferSend", &settings.buffer_send, CFG_OPTIONAL, 1, 3600),
        cfg_string("LogFile", &settings.log_file, CFG_OPTIONAL),
        cfg_int("LogFileSize", &settings.log_file_size, CFG_OPTIONAL, 0, 1024),
        cfg_int("Timeout", &settings.timeout, CFG_OPTIONAL, 1, 30),
        cfg_int("ListenPort", &settings.listen_port, CFG_OPTIONAL, 1024, 32767),
        cfg_string("ListenIP", &settings.listen_ip, CFG_OPTIONAL),
        cfg_string("SourceIP", &settings.source_ip, CFG_OPTIONAL),
        cfg_int("DebugLevel", &settings.debug_level, CFG_OPTIONAL, 0, 4),
        cfg_int("StartAgents", &settings.start_agents, CFG_OPTIONAL, 0, 100),
        cfg_int("RefreshActiveChecks", &settings.refresh_active_checks, CFG_OPTIONAL, 60, 3600),
        cfg_int("MaxLinesPerSecond", &settings.max_lines_per_second, CFG_OPTIONAL, 1, lines_max),
        cfg_int("MaxLinesPerSecondLimit", &settings.max_lines_per_second_limit, CFG_OPTIONAL,
                DEFAULT_MAX_LINES_LIMIT, MAX_RAISED_LINES_LIMIT),
        cfg_int("AllowRoot", &settings.allow_root, CFG_OPTIONAL, 0, 1),
        cfg_int("EnableRemoteCommands", &settings.enable_remote_commands, CFG_OPTIONAL, 0, 1),
        cfg_int("LogRemoteCommands", &settings.log_remote_commands, CFG_OPTIONAL, 0, 1),
        cfg_int("UnsafeUserParameters", &settings.unsafe_user_parameters, CFG_OPTIONAL, 0, 1),
        cfg_list("Alias", &settings.aliases),
        cfg_list("UserParameter", &settings.user_parameters),
        cfg_list("PerfCounter", &settings.perf_counters),
        cfg_end(),
    };
    // A cut-off include chain has already been reported; what was read up to it stands.
    parse_config_file(settings.config_file.c_str(), table, lenient ? 1 : 0, 1);
}

// MaxLinesPerSecondLimit may come anywhere in the files, after MaxLinesPerSecond too: the files
// are read with the highest limit, and read again with the one they set only when
// MaxLinesPerSecond is above it, so that the line that set it is reported as any other value
// out of its range.
void read_config_files(bool lenient)
{
    const agent_settings_t before = settings;
    read_config_file(lenient, MAX_RAISED_LINES_LIMIT);
    if (settings.max_lines_per_second <= settings.max_lines_per_second_limit)
        return;
    const int limit = settings.max_lines_per_second_limit;
    settings = before;
    read_config_file(lenient, limit);
    console_error("wrong value of [MaxLinesPerSecond] in config file [%s]: above MaxLinesPerSecondLimit (%d)",
                  settings.config_file.c_str(), limit);
    std::exit(1);
}

void resolve_hostname()
{
    // A configured Hostname wins and no item is evaluated; a HostnameItem beside it only earns a
    // warning.
    if (settings.hostname.has_value()) {
        if (settings.hostname_item.has_value())
            vlk_log(LOGLVL_WARNING, "both Hostname and HostnameItem defined, using [%s]",
                    settings.hostname->c_str());
        return;
    }
    // The default is written into `settings` itself, so the evaluation and the warning below read
    // the item from one place.
    if (!settings.hostname_item.has_value())
        settings.hostname_item = std::string(DEFAULT_HOSTNAME_ITEM);

    item_result_t result;
    result_init(&result);
    // Stays null both when the evaluation fails and when the result holds no string, so one test
    // below covers both.
    const char* value = nullptr;
    if (evaluate_item(settings.hostname_item->c_str(), PROC_FLAG_LOCAL, &result) == SUCCEED)
        value = result_get_str(&result);

    // The host name is left unset here. A strict load then exits in `validate_agent_settings`; a
    // lenient one goes on without a name.
    if (value == nullptr) {
        vlk_log(LOGLVL_WARNING, "failed to get system hostname from [%s])", settings.hostname_item->c_str());
    } else {
        std::string name(value);
        // Counted in bytes: a 70-byte name is cut to its first 64, which just meets the length
        // limit of `validate_hostname`. A name from Hostname does not come through here, so one of
        // 70 bytes is refused there instead. Characters are not checked at this point.
        if (name.size() > MAX_HOSTNAME_LEN) {
            name.resize(MAX_HOSTNAME_LEN);
            vlk_log(LOGLVL_WARNING, "hostname truncated to [%s])", name.c_str());
        }
        settings.hostname = std::move(name);
    }
    // Reached on success and failure alike; `name` took its own copy of the text before the result
    // is released.
    result_free(&result);
}

// A port is 1 to 5 decimal digits with a value up to 65535; "0" is accepted.
bool parse_port(const std::string& text, uint16_t* port)
{
    // The length is tested before the conversion, so "srv:" with nothing after the colon fails
    // here.
    if (text.empty() || text.size() > MAX_PORT_DIGITS)
        return false;
    return parse_ushort(text.c_str(), port) == SUCCEED;
}

// Host and port of one ServerActive entry; false when the entry is malformed.
bool parse_active_entry(const std::string& entry, std::string* host, uint16_t* port)
{
    *port = DEFAULT_ACTIVE_SERVER_PORT;
    // Brackets separate an IPv6 address from its port: "[::1]:10052" gives host "::1" and port
    // 10052, "[::1]" keeps the default port, and "[::1]x" is malformed because only a colon may
    // follow the bracket.
    if (!entry.empty() && entry[0] == '[') {
        const std::size_t close = entry.find(']');
        if (close == std::string::npos)
            return false;
        *host = entry.substr(1, close - 1);
        // Only IPv6 is accepted in brackets, so "[myhost]:10052" is malformed.
        if (is_ip6(host->c_str()) != SUCCEED)
            return false;
        const std::string rest = entry.substr(close + 1);
        if (rest.empty())
            return true;
        return rest[0] == ':' && parse_port(rest.substr(1), port);
    }
    // A bare IPv6 address cannot carry a port: its colons are its own.
    if (is_ip6(entry.c_str()) == SUCCEED) {
        *host = entry;
        return true;
    }
    // Reached only when the entry is no IPv6 address, so the first colon is taken as the start of
    // the port: "srv:10052" splits into "srv" and "10052".
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) {
        *host = entry;
        return true;
    }
    // ":10052" names no host to connect to.
    *host = entry.substr(0, colon);
    return !host->empty() && parse_port(entry.substr(colon + 1), port);
}

// The item engine's warnings (a refused user parameter) go to the agent's log.
void log_item_warning(const char* text)
{
    vlk_log(LOGLVL_WARNING, "%s", text);
}

} // namespace

int add_active_server(const char* host, uint16_t port)
{
    // Compares text, not resolved addresses: "srv" and "SRV" count as two servers, while "srv" and
    // "srv:10051" are the same one because the default port was filled in before.
    for (const active_server_t& server : settings.active_servers) {
        if (server.port == port && server.host == host)
            return FAIL;
    }
    settings.active_servers.push_back(active_server_t{host, port});
    return SUCCEED;
}

void parse_server_active(const char* value)
{
    const std::string_view text(value);
    // `start` may equal the size for one last, empty piece. For "a,b" it goes 0, 2, 4 and the loop
    // ends with two entries; for "a," it goes 0, 2, 3 and the second piece is empty.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        const std::string entry(text.substr(start, end - start));
        // Moved on before the `continue` below, without which an empty entry would loop forever.
        start = end + 1;
        // Empty entries ("a,,b", a trailing comma) name no server, as in Server and ListenIP.
        if (entry.empty())
            continue;
        std::string host;
        uint16_t port = DEFAULT_ACTIVE_SERVER_PORT;
        if (!parse_active_entry(entry, &host, &port)) {
            console_error("error parsing a \"ServerActive\" option: address \"%s\" is invalid", entry.c_str());
            std::exit(1);
        }
        if (add_active_server(host.c_str(), port) != SUCCEED) {
            console_error("error parsing a \"ServerActive\" option: address \"%s\" specified more than once",
                          entry.c_str());
            std::exit(1);
        }
    }
}

// `name` must not be null. The limits are the same for a configured name and one taken from an
// item.
int validate_hostname(const char* name)
{
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > MAX_HOSTNAME_LEN)
        return FAIL;
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        // Plain ranges instead of `isalnum` keep the answer independent of the locale; a byte of a
        // UTF-8 letter outside ASCII falls in none of them and fails the name.
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == ' ' || c == '-' || c == '.' || c == '_';
        if (!allowed)
            return FAIL;
    }
    return SUCCEED;
}

void validate_agent_settings()
{
    // Must come first, since the next check dereferences the optional.
    if (!settings.hostname.has_value()) {
        vlk_log(LOGLVL_CRITICAL, "hostname is not defined");
        std::exit(-1);
    }
    if (validate_hostname(settings.hostname->c_str()) != SUCCEED) {
        vlk_log(LOGLVL_CRITICAL, "invalid host name: [%s]", settings.hostname->c_str());
        std::exit(-1);
    }
    // Uses the parsed list, so it is only meaningful after `parse_server_active`. StartAgents=0
    // with no ServerActive entry leaves the agent nothing to do.
    if (settings.active_servers.empty() && settings.start_agents == 0) {
        vlk_log(LOGLVL_CRITICAL, "either active or passive checks must be enabled");
        std::exit(-1);
    }
}

void install_item_context()
{
    set_item_context(item_context_t{
        .timeout = settings.timeout,
        .source_ip = settings.source_ip,
        .hostname = settings.hostname,
        .unsafe_user_parameters = settings.unsafe_user_parameters,
        .enable_remote_commands = settings.enable_remote_commands,
        .log_remote_commands = settings.log_remote_commands,
        .warn = log_item_warning,
    });
}

void load_agent_settings(bool lenient)
{
    settings.aliases.clear();
    settings.user_parameters.clear();
    settings.perf_counters.clear();
    settings.active_servers.clear();

    read_config_files(lenient);
    // HostnameItem is evaluated with the configured Timeout; agent.hostname then returns its result.
    install_item_context();
    resolve_hostname();
    install_item_context();

    if (!lenient && !settings.server.has_value() && settings.start_agents != 0) {
        console_error("StartAgents is not 0, parameter Server must be defined");
        std::exit(1);
    }

    if (settings.server_active.has_value()) {
        if (!settings.server_active->empty())
            parse_server_active(settings.server_active->c_str());
        settings.server_active.reset();
    }

    if (!lenient)
        validate_agent_settings();
}

int parse_perf_counter_line(const char* line, perf_counter_line_t* out, const char** reason)
{
    if (count_key_params(line) > PERF_COUNTER_PARAMS) {
        *reason = "required parameter missing";
        return FAIL;
    }
    // The parts are first collected in these local buffers, so `out` is untouched when any of them
    // cannot be read.
    char key[PERF_KEY_BUFFER_SIZE];
    char path[PERF_PATH_BUFFER_SIZE];
    char period[PERF_PERIOD_BUFFER_SIZE];
    if (get_key_param(line, 1, key, sizeof(key)) != 0) {
        *reason = "cannot parse key";
        return FAIL;
    }
    if (get_key_param(line, 2, path, sizeof(path)) != 0) {
        *reason = "cannot parse counter path";
        return FAIL;
    }
    if (get_key_param(line, 3, period, sizeof(period)) != 0) {
        *reason = "cannot parse interval";
        return FAIL;
    }
    out->key = key;
    // Counter paths are written in the system's ANSI code page.
    out->path = utf16_to_utf8(acp_to_utf16(path).c_str());
    // Reads leading digits only: "60s" gives 60 and "abc" gives 0. No range is checked here; that
    // is left to the registration.
    out->period = std::strtol(period, nullptr, 10);
    return SUCCEED;
}

void register_perf_counters()
{
    for (const std::string& line : settings.perf_counters) {
        perf_counter_line_t counter;
        const char* reason = nullptr;
        if (parse_perf_counter_line(line.c_str(), &counter, &reason) != SUCCEED) {
            vlk_log(LOGLVL_CRITICAL, "PerfCounter '%s' FAILED: %s", line.c_str(), reason);
            registration_failed();
        }
        // The checked array is the one passed on to `add_perf_counter`, so both calls see the same
        // text. It holds at most PDH_MAX_COUNTER_PATH - 1 bytes and `snprintf` ends it with a
        // null.
        char path[PDH_MAX_COUNTER_PATH];
        std::snprintf(path, sizeof(path), "%s", counter.path.c_str());
        if (check_counter_path(path) != SUCCEED) {
            vlk_log(LOGLVL_CRITICAL, "PerfCounter '%s' FAILED: %s", line.c_str(), "invalid counter path");
            registration_failed();
        }
        // The interval is checked by the collector, so a period beyond an int is out of
        // range there rather than wrapped into it here.
        const int period = counter.period < 0 || counter.period > INT_MAX ? -1 : static_cast<int>(counter.period);
        if (add_perf_counter(counter.key.c_str(), path, period) == nullptr) {
            vlk_log(LOGLVL_CRITICAL, "PerfCounter '%s' FAILED: %s", line.c_str(), "cannot add counter");
            registration_failed();
        }
    }
}

void register_user_parameters()
{
    for (const std::string& line : settings.user_parameters) {
        // Splits at the first comma, so the command may hold more: "my.cut,cut -d, -f1" gives key
        // "my.cut" and command "cut -d, -f1".
        const std::size_t comma = line.find(',');
        if (comma == std::string::npos) {
            vlk_log(LOGLVL_CRITICAL, "UserParameter \"%s\" FAILED: not comma-separated", line.c_str());
            registration_failed();
        }
        // A malformed key has been reported and is skipped: the agent starts without it.
        user_parameter_add(line.substr(0, comma).c_str(), line.substr(comma + 1).c_str());
    }
}

void register_aliases()
{
    for (const std::string& line : settings.aliases) {
        // Splits at the first colon; later colons belong to the key, so "a:b[c:d]" gives name "a"
        // and key "b[c:d]".
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            vlk_log(LOGLVL_CRITICAL, "Alias \"%s\" FAILED: not colon-separated", line.c_str());
            registration_failed();
        }
        const std::string name = line.substr(0, colon);
        const std::string key = line.substr(colon + 1);
        add_alias(name.c_str(), key.c_str());
    }
}

void free_setting_lists()
{
    // Swapping with an empty temporary gives the memory back, which `clear()` would not promise.
    // `active_servers` is not touched.
    std::vector<std::string>().swap(settings.aliases);
    std::vector<std::string>().swap(settings.user_parameters);
    std::vector<std::string>().swap(settings.perf_counters);
}
