#pragma once

#include <optional>
#include <string>

// What the item handlers read of the agent's configuration, installed by the agent once it
// has settled its configuration and before any thread evaluates an item (tests install their
// own). Until then the defaults below hold.
struct item_context_t {
    int timeout = 3;                            // Timeout: seconds for a command or a peer check
    std::optional<std::string> source_ip;       // SourceIP of outgoing connections
    std::optional<std::string> hostname;        // Hostname, as agent.hostname returns it
    int unsafe_user_parameters = 0;             // UnsafeUserParameters
    int enable_remote_commands = 0;             // EnableRemoteCommands
    int log_remote_commands = 0;                // LogRemoteCommands
    // Receives the dispatcher's warnings (a refused user parameter); null drops them.
    void (*warn)(const char* text) = nullptr;
};

void set_item_context(item_context_t context);
const item_context_t& item_context();
