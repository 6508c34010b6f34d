#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velkor_agent/eventlog_channel_source.h"

// The in-memory channel source: channels of events, numbered from the channel's oldest number
// on, and the publishers' message templates ("%1" ... take the event's strings).
struct memory_channels_t {
    struct event_t {
        channel_record_t record;  // record_id is set by add
        std::vector<std::u16string> strings;
    };
    struct channel_t {
        uint64_t oldest = 1;
        std::vector<event_t> events;       // oldest first
        std::vector<uint64_t> unreadable;  // record numbers that do not render
    };
    struct template_t {
        std::u16string provider;
        uint16_t event_id;
        std::u16string text;
    };
    std::vector<std::pair<std::u16string, channel_t>> channels;
    std::vector<template_t> templates;  // a provider named here has metadata
    unsigned long error = 0;
    long open_handles = 0;  // queries, events and publishers not closed yet

    channel_t& channel(const std::u16string& name);
    // Appends one event; returns its record number.
    uint64_t add(const std::u16string& name, event_t event);
};

// The in-memory source's data (one per process, guarded inside the table's calls) and its
// table.
memory_channels_t& memory_channels();
const event_channel_source_t& memory_event_channel_source();

// One line of the VLK_TEST_EVENTLOG file (eventlog_source.h) about channels, its fields split
// at tabs; false when it is not one:
//   channel NAME [OLDEST]                                  registers (or clears) a channel
//   event CHANNEL LEVEL KEYWORDS EVENTID TIME PROVIDER [STRING...]
//   publisher PROVIDER EVENTID TEXT                        "\n" in TEXT is a line feed
bool apply_channel_test_line(const std::vector<std::string>& fields);
// Forgets every channel and template, as the file is read again from its start.
void reset_memory_channels();
