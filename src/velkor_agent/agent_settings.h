#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One ServerActive entry.
struct active_server_t {
    std::string host;
    uint16_t port = 10051;
};

// The process-wide agent settings. Written only by the starting thread while the
// configuration is loaded, before any worker thread exists; read-only afterwards.
struct agent_settings_t {
    std::optional<std::string> server;
    std::optional<std::string> server_active;
    std::optional<std::string> hostname;
    std::optional<std::string> hostname_item;
    int buffer_size = 100;
    int buffer_send = 5;
    std::optional<std::string> log_file;
    int log_file_size = 1;
    int timeout = 3;
    int listen_port = 10050;
    std::optional<std::string> listen_ip;
    std::optional<std::string> source_ip;
    int debug_level = 3;
    int start_agents = 3;
    int refresh_active_checks = 120;
    int max_lines_per_second = 100;
    // The highest maxlines of a log, logrt or eventlog key, and of MaxLinesPerSecond.
    int max_lines_per_second_limit = 1000;
    int allow_root = 0;
    int enable_remote_commands = 0;
    int log_remote_commands = 0;
    int unsafe_user_parameters = 0;
    std::vector<std::string> aliases;
    std::vector<std::string> user_parameters;
    std::vector<std::string> perf_counters;

    std::vector<active_server_t> active_servers;
    // Path of the configuration file (from -c, or the platform default).
    std::string config_file;
};

extern agent_settings_t settings;
