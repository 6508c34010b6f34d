#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vlkcommon/service_table.h"
#include "vlkcommon/unique_handle.h"

// What event-log reading needs from the platform, as one table of calls: the Windows build
// fills it with the registry, event log, module and message calls; tests install an in-memory
// source (tests/support) with service_guard_t<eventlog_source_t>. Texts are UTF-16.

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

// The table in use: the platform's, or the one installed in its place. Its members are null
// in a build whose platform has no event log.
const eventlog_source_t& eventlog_source();
// Installs the table for every later read (null: the platform's); returns the one before.
// Before the threads that read event logs start.
const eventlog_source_t* install_service(const eventlog_source_t* source);
// The platform's own table (all members null where there is none).
const eventlog_source_t* platform_eventlog_source();
// True when the table can read event logs.
bool eventlog_source_usable(const eventlog_source_t& source);

struct eventlog_log_traits {
    using value_type = void*;
    static constexpr value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { eventlog_source().close(v); }
};
struct eventlog_module_traits {
    using value_type = void*;
    static constexpr value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { eventlog_source().free_module(v); }
};
using unique_eventlog_t = unique_handle_t<eventlog_log_traits>;
using unique_eventlog_module_t = unique_handle_t<eventlog_module_traits>;
