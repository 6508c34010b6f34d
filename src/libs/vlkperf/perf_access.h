#pragma once

#include <cstddef>

#include "vlkperf/pdh_api.h"
#include "vlkperf/pdh_types.h"

// Counter access for the collector and the counter items: path building and checking, name
// look-up by index, queries, collection, raw samples and one-shot readings. Each operation
// takes the name of the calling operation for the "%s()" prefix of its messages.

// Counter paths are UTF-8 texts of at most this many bytes including the terminator.
constexpr size_t PDH_MAX_COUNTER_PATH = 2048;

// Room of a looked-up counter name, in UTF-16 characters including the terminator.
constexpr uint32_t PDH_MAX_COUNTER_NAME = 1024;

// The name given for an index the system does not know.
constexpr const char16_t* UNKNOWN_COUNTER_NAME = u"UnknownPerformanceCounter";

// Statuses of a collector entry (perf_counter_entry_t::status); add_query_counter sets the
// first two.
constexpr int COUNTER_UNSUPPORTED = 0;
constexpr int COUNTER_ADDED = 1;
constexpr int COUNTER_NEEDS_SECOND_SAMPLE = 2;
constexpr int COUNTER_ACTIVE = 3;

// Builds a path from its elements into `path` (PDH_MAX_COUNTER_PATH bytes). On failure the
// text is left as it was.
pdh_status_t make_counter_path(const char* caller, const pdh_counter_path_elements_t* elements,
                               char* path);

pdh_status_t open_counter_query(const char* caller, pdh_query_t* query);

// Adds the path to the query unless *counter already holds a handle, then validates the path.
// A path whose object or counter the system does not know by the names of its language is
// tried again as an English path (templates write counters in English). On failure the handle
// is removed (and set to none when that works). `entry_status` is the
// status field of the collector entry, or null; it becomes COUNTER_ADDED or COUNTER_UNSUPPORTED.
pdh_status_t add_query_counter(const char* caller, int* entry_status, pdh_query_t query, const char* path,
                               pdh_counter_t* counter);

pdh_status_t collect_query(const char* caller, const char* path, pdh_query_t query);

// Succeeds only when the call and the sample's own status are valid; otherwise the failing one.
pdh_status_t read_raw_counter(const char* caller, const char* path, pdh_counter_t counter,
                              pdh_raw_counter_t* raw);

// A self-contained reading in a query of its own; a rate counter takes two samples a second apart.
pdh_status_t read_counter_value_once(const char* caller, const char* path, double* value);

// The name of the installed language for a counter or object index; "UnknownPerformanceCounter"
// when there is none. Names are cached for the life of the process; safe from any thread.
const char16_t* get_counter_name(uint32_t index);

// Checks a user's path and replaces numeric object and counter names by their names, in place
// (PDH_MAX_COUNTER_PATH bytes). SUCCEED or FAIL.
int check_counter_path(char* path);

// Our parser of counter paths, the same on every target: "\Object\Counter",
// "\Object(Instance)\Counter", "\Object(Parent/Instance#Index)\Counter", each optionally after
// "\\Machine". Returns 0 or PDH_CSTATUS_BAD_COUNTERNAME; the elements are filled on success.
pdh_status_t parse_counter_path(const char16_t* path, pdh_counter_path_elements_t* elements);

// Builds the path text from its elements the way PDH does; PDH_INVALID_ARGUMENT without an
// object or a counter name.
pdh_status_t build_counter_path(const pdh_counter_path_elements_t* elements, std::u16string* path);
