#pragma once

// What the item engine takes from the agent's configuration. The starting thread sets it once
// the configuration is read, before any request is evaluated; read-only while workers run.
struct item_engine_config_t {
    // UnsafeUserParameters: only 1 lets special characters into a user parameter's command.
    int unsafe_user_parameters = 0;
    // Receives the dispatcher's warnings (a refused user parameter); null drops them.
    void (*warn)(const char* text) = nullptr;
};

void item_engine_setup(const item_engine_config_t& config);
const item_engine_config_t& item_engine_config();
