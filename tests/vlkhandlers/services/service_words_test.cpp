/*
 * Checks the tables that turn service states and filter words into numbers, and the search in a
 * comma-separated exclude list. A state has two numberings: a code to report and a single bit to
 * filter by. The state words parse to masks of those bits, so a service passes a filter when its
 * bit and the mask have a bit in common.
 */
#include <gtest/gtest.h>

#include "vlkhandlers/services/service_items.h"

namespace {

TEST(ServiceWords, StateCodesAndBits)
{
    // The two numberings are independent: running has code 0 but bit 8. The values 0 and 8 lie
    // outside the known states and give code 7 and no bit, so they match no mask.
    struct {
        uint32_t state;
        uint64_t code;
        unsigned bit;
    } cases[] = {
        {SVC_RUNNING, 0, 8},       {SVC_PAUSED, 1, 64},         {SVC_START_PENDING, 2, 2},
        {SVC_PAUSE_PENDING, 3, 32}, {SVC_CONTINUE_PENDING, 4, 16}, {SVC_STOP_PENDING, 5, 4},
        {SVC_STOPPED, 6, 1},       {0, 7, 0},                   {8, 7, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service_state_code(c.state), c.code) << c.state;
        EXPECT_EQ(service_state_bit(c.state), c.bit) << c.state;
    }
}

TEST(ServiceWords, StartTypeAndStateWords)
{
    // Zero is a valid answer, given for an empty word and for "all", so an unknown word is told by
    // an empty optional and not by 0.
    EXPECT_EQ(parse_service_start_type(""), 0u);
    EXPECT_EQ(parse_service_start_type("all"), 0u);
    EXPECT_EQ(parse_service_start_type("automatic"), 2u);
    EXPECT_EQ(parse_service_start_type("manual"), 3u);
    EXPECT_EQ(parse_service_start_type("disabled"), 4u);
    for (const char* word : {"auto", "Automatic", "boot", "all "})
        EXPECT_FALSE(parse_service_start_type(word).has_value()) << word;

    const std::pair<const char*, unsigned> states[] = {
        {"", 127},          {"all", 127},         {"stopped", 1},           {"started", 126},
        {"start_pending", 2}, {"stop_pending", 4}, {"running", 8},           {"continue_pending", 16},
        {"pause_pending", 32}, {"paused", 64},
    };
    for (const auto& [word, bits] : states)
        EXPECT_EQ(parse_service_states(word), bits) << word;
    for (const char* word : {"run", "Running", "pending"})
        EXPECT_FALSE(parse_service_states(word).has_value()) << word;

    // "started" is every state but stopped, "all" every state.
    for (uint32_t state = SVC_STOPPED; state <= SVC_PAUSED; state++) {
        EXPECT_NE(service_state_bit(state) & 127, 0u);
        EXPECT_EQ((service_state_bit(state) & 126) != 0, state != SVC_STOPPED);
    }
}

TEST(ServiceWords, ExcludeList)
{
    EXPECT_TRUE(list_contains("Dnscache,Spooler", "Spooler"));
    EXPECT_TRUE(list_contains("Dnscache,Spooler", "Dnscache"));
    EXPECT_TRUE(list_contains("Spooler", "Spooler"));
    EXPECT_FALSE(list_contains("Dnscache,Spooler", "spooler"));  // case-sensitive
    EXPECT_FALSE(list_contains("Dnscache,Spooler", "Spool"));    // whole elements
    EXPECT_FALSE(list_contains("Dnscache,Spooler", "cache,Spooler"));
    EXPECT_FALSE(list_contains("", "Spooler"));
    EXPECT_FALSE(list_contains("Dnscache, Spooler", "Spooler"));  // blanks are part of a name
}

} // namespace
