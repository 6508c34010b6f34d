#include <cstring>

#include "vlkhandlers/services/service_items.h"

namespace {

struct word_t {
    const char* word;
    unsigned value;
};

constexpr unsigned ALL_STATES = 127;

constexpr word_t state_words[] = {
    {"all", ALL_STATES}, {"stopped", 1},           {"started", ALL_STATES & ~1u}, {"start_pending", 2},
    {"stop_pending", 4}, {"running", 8},           {"continue_pending", 16},      {"pause_pending", 32},
    {"paused", 64},
};

constexpr word_t start_type_words[] = {
    {"all", 0}, {"automatic", 2}, {"manual", 3}, {"disabled", 4},
};

} // namespace

uint64_t service_state_code(uint32_t state)
{
    // Position in the table running, paused, start pending, pause pending, continue pending,
    // stop pending, stopped.
    constexpr uint32_t order[] = {SVC_RUNNING,       SVC_PAUSED,          SVC_START_PENDING, SVC_PAUSE_PENDING,
                                  SVC_CONTINUE_PENDING, SVC_STOP_PENDING, SVC_STOPPED};
    for (uint64_t i = 0; i < std::size(order); i++) {
        if (order[i] == state)
            return i;
    }
    return SERVICE_STATE_UNKNOWN;
}

unsigned service_state_bit(uint32_t state)
{
    switch (state) {
    case SVC_STOPPED:
        return 1;
    case SVC_START_PENDING:
        return 2;
    case SVC_STOP_PENDING:
        return 4;
    case SVC_RUNNING:
        return 8;
    case SVC_CONTINUE_PENDING:
        return 16;
    case SVC_PAUSE_PENDING:
        return 32;
    case SVC_PAUSED:
        return 64;
    default:
        return 0;
    }
}

std::optional<uint32_t> parse_service_start_type(const char* word)
{
    if (word[0] == '\0')
        return 0;
    for (const word_t& w : start_type_words) {
        if (std::strcmp(word, w.word) == 0)
            return w.value;
    }
    return std::nullopt;
}

std::optional<unsigned> parse_service_states(const char* word)
{
    if (word[0] == '\0')
        return ALL_STATES;
    for (const word_t& w : state_words) {
        if (std::strcmp(word, w.word) == 0)
            return w.value;
    }
    return std::nullopt;
}

bool list_contains(std::string_view list, std::string_view name)
{
    for (;;) {
        const size_t comma = list.find(',');
        if (list.substr(0, comma) == name)
            return true;
        if (comma == std::string_view::npos)
            return false;
        list.remove_prefix(comma + 1);
    }
}
