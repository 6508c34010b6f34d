#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velkor_agent/eventlog_source.h"

// The in-memory source: logs of raw records, the registry's message-file values and message
// templates per module. Records are numbered from the log's oldest number on.
struct memory_eventlog_t {
    struct log_t {
        uint32_t oldest = 1;
        std::vector<std::string> records;  // raw EVENTLOGRECORD bytes, oldest first
        std::vector<uint32_t> unreadable;  // record numbers whose read fails
    };
    struct entry_t {
        std::u16string key;
        std::u16string value;
    };
    std::vector<std::pair<std::u16string, log_t>> logs;  // a log here is also registered
    std::vector<entry_t> message_files;                  // key path "...\EventLog\log\source"
    struct template_t {
        std::u16string module;
        uint32_t event_id;
        std::u16string text;
    };
    std::vector<template_t> templates;
    unsigned long error = 0;

    log_t& log(const std::u16string& name);
    // Appends one record; returns its number.
    uint32_t add(const std::u16string& name, const std::string& raw);
};

// The in-memory source's data (one per process; guarded inside the table's calls) and its
// table. reload, when set, is called under the lock as each open begins, so a test can feed records
// from outside the process.
memory_eventlog_t& memory_eventlog();
void (*&memory_eventlog_reload())(memory_eventlog_t*);
const eventlog_source_t& memory_eventlog_source();

// One EVENTLOGRECORD as the platform lays it out, for tests and the in-memory source.
struct eventlog_record_spec_t {
    uint32_t record_number = 0;
    uint32_t time_generated = 0;
    uint32_t event_id = 0;
    uint16_t event_type = 0;
    std::u16string source;
    std::u16string computer = u"HOST";
    std::vector<std::u16string> strings;
    std::string user_sid;
    std::string data;
};
std::string make_eventlog_record(const eventlog_record_spec_t& spec);

// A message template's inserts as the platform's formatters read them: %1 to %99 take
// args[n - 1] without knowing how many there are; %% %n %r %t and %0 as usual.
std::u16string memory_expand_template(const std::u16string& text, const char16_t* const* args);

// Makes every later event-log read go to the in-memory source, fed from the file at path
// (the test build of the agent does this when VLK_TEST_EVENTLOG names a file). Lines, fields
// separated by tabs:
//   log NAME [OLDEST]                         registers (or clears, restarting at OLDEST) a log
//   record LOG TYPE EVENTID TIME SOURCE [STRING...]
//   files LOG SOURCE LIST                     the source's EventMessageFile value
//   template MODULE EVENTID TEXT              "\n" in TEXT is a line feed
// The file is read again whenever it grew.
void install_eventlog_file_source(const char* path);
