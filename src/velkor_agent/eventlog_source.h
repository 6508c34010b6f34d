#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vlkcommon/unique_handle.h"

// What event-log reading needs from the platform, as one table of calls: the Windows build
// fills it with the registry, event log, module and message calls; tests install the
// in-memory source below and restore the previous table afterwards. Texts are UTF-16.

// Read results.
constexpr int EVENTLOG_READ_OK = 0;
constexpr int EVENTLOG_READ_SMALL = 1;  // the buffer is too small: *needed says how big it must be
constexpr int EVENTLOG_READ_ERROR = 2;  // see last_error

// Largest number of UTF-16 characters (terminator included) of a registry key path or an
// expanded message-file name.
constexpr size_t EVENTLOG_PATH_SIZE = 260;

struct eventlog_source_t {
    // The registry key (under HKEY_LOCAL_MACHINE) opens for reading.
    bool (*key_exists)(const std::u16string& key_path);
    // The "EventMessageFile" value of that key; nullopt when the key or value is missing.
    std::optional<std::u16string> (*message_files)(const std::u16string& key_path);
    // Opens the log on the local machine and reads its bounds; null on failure.
    void* (*open)(const std::u16string& name, uint32_t* num_records, uint32_t* oldest);
    void (*close)(void* log);
    // Reads record n (seek read, forwards) into buf.
    int (*read)(void* log, uint32_t n, unsigned char* buf, size_t size, size_t* read, size_t* needed);
    // Expands environment variables; false when it fails or the result does not fit
    // EVENTLOG_PATH_SIZE characters.
    bool (*expand)(const std::u16string& text, std::u16string* out);
    // Loads a message file as data; null when it does not load.
    void* (*load_module)(const std::u16string& path);
    void (*free_module)(void* module);
    // Formats event_id from the module (or the system) with the argument array, as
    // FormatMessageW does: a template's %n reads args[n - 1], whatever the array's length.
    std::optional<std::u16string> (*format)(void* module, uint32_t event_id, const char16_t* const* args);
    // The error code of the calling thread's last failed call.
    unsigned long (*last_error)();
};

// The table in use: the platform's, or the one a test installed. Its members are null in a
// build whose platform has no event log.
eventlog_source_t& active_eventlog_source();
// The platform's own table (all members null where there is none).
eventlog_source_t platform_eventlog_source();
// True when the table can read event logs.
bool eventlog_source_usable(const eventlog_source_t& source);

struct eventlog_log_traits {
    using value_type = void*;
    static constexpr value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { active_eventlog_source().close(v); }
};
struct eventlog_module_traits {
    using value_type = void*;
    static constexpr value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { active_eventlog_source().free_module(v); }
};
using unique_eventlog_t = unique_handle_t<eventlog_log_traits>;
using unique_eventlog_module_t = unique_handle_t<eventlog_module_traits>;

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
eventlog_source_t memory_eventlog_source();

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

// Test builds only: when the environment names a file (VLK_TEST_EVENTLOG), the agent reads
// event logs from it through the in-memory source. Lines, fields separated by tabs:
//   log NAME [OLDEST]                         registers (or clears, restarting at OLDEST) a log
//   record LOG TYPE EVENTID TIME SOURCE [STRING...]
//   files LOG SOURCE LIST                     the source's EventMessageFile value
//   template MODULE EVENTID TEXT              "\n" in TEXT is a line feed
// and the channel lines of eventlog_channel_source.h.
// The file is read again whenever it grew. false in other builds or without the variable.
bool install_test_eventlog_source();
