#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The agent's configuration: the key table, loading it into the process-wide `settings`
// (agent_settings.h), settling the host name and the active servers, the start-up
// checks, and handing the three line lists to the parts that own them.

constexpr std::size_t MAX_HOSTNAME_LEN = 64;
constexpr uint16_t DEFAULT_ACTIVE_SERVER_PORT = 10051;
constexpr const char* DEFAULT_HOSTNAME_ITEM = "system.hostname";
// maxlines and MaxLinesPerSecond go up to 1000, or up to MaxLinesPerSecondLimit where it is
// set, which goes up to 100000.
constexpr int DEFAULT_MAX_LINES_LIMIT = 1000;
constexpr int MAX_RAISED_LINES_LIMIT = 100000;

// Reads settings.config_file. lenient (the -p and -t modes): a missing file is no error
// and the start-up checks are skipped. Configuration errors exit with status 1, failed
// checks with -1.
void load_agent_settings(bool lenient);

// Hands the item handlers what they read of the settings (Timeout, SourceIP, Hostname, the
// switches for unsafe parameters and remote commands); load_agent_settings does it.
void install_item_context();

// Splits a ServerActive value at every "," into settings.active_servers, in order; empty
// entries are skipped.
// A malformed or repeated entry prints a message and exits with status 1.
void parse_server_active(const char* value);

// Appends an active server unless the same host text and port are already listed.
// Returns SUCCEED, or FAIL for a duplicate.
int add_active_server(const char* host, uint16_t port);

// 1 to 64 characters, each an ASCII letter or digit, space, "-", "." or "_".
int validate_hostname(const char* name);

// The start-up checks: a valid host name and at least one of active or passive checks.
// A failure logs a critical message and exits with status -1.
void validate_agent_settings();

// One PerfCounter line split into its parts.
struct perf_counter_line_t {
    std::string key;
    std::string path; // UTF-8
    long period = 0;
};

// Reads a PerfCounter line "key,path,period" as a parameter list. Returns SUCCEED, or
// FAIL with the reason for the "PerfCounter '%s' FAILED: %s" message.
int parse_perf_counter_line(const char* line, perf_counter_line_t* out, const char** reason);

// Registration of the line lists, in this order, after the performance-counter collector
// is initialised. Each stops the process (critical message, status -1) on its first bad line.
void register_perf_counters();
void register_user_parameters();
void register_aliases();

// Releases the three line lists, registered or not.
void free_setting_lists();
