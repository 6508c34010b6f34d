#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vlkitems/item_result.h"

// service_state[service] and services[<type>,<state>,<exclude>]. Implemented per platform;
// where there are no Windows services both fail.
int service_state_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int services_handler(const char* key, const char* params, unsigned flags, item_result_t* result);

// The service manager's current-state numbers.
constexpr uint32_t SVC_STOPPED = 1;
constexpr uint32_t SVC_START_PENDING = 2;
constexpr uint32_t SVC_STOP_PENDING = 3;
constexpr uint32_t SVC_RUNNING = 4;
constexpr uint32_t SVC_CONTINUE_PENDING = 5;
constexpr uint32_t SVC_PAUSE_PENDING = 6;
constexpr uint32_t SVC_PAUSED = 7;

// service_state's answers beyond the seven states.
constexpr uint64_t SERVICE_STATE_UNKNOWN = 7;
constexpr uint64_t SERVICE_STATE_MISSING = 255;

// The code of a current state: 0 running, 1 paused, 2 start pending, 3 pause pending,
// 4 continue pending, 5 stop pending, 6 stopped, 7 anything else.
uint64_t service_state_code(uint32_t state);

// The bit of a current state in a services state set; 0 for a state that has none.
unsigned service_state_bit(uint32_t state);

// The start-type word of services: 0 any ("all", "" or a word that did not fit), else the
// start type a service must have (automatic 2, manual 3, disabled 4); nullopt for anything
// else.
std::optional<uint32_t> parse_service_start_type(const char* word);
// The state word of services as a set of state bits; nullopt for an unknown word.
std::optional<unsigned> parse_service_states(const char* word);

// Buffers of the services parameters: longer words count as missing.
constexpr size_t SERVICES_TYPE_SIZE = 16;
constexpr size_t SERVICES_STATE_SIZE = 24;

// name is one of the comma-separated elements of list (exact, case-sensitive).
bool list_contains(std::string_view list, std::string_view name);
