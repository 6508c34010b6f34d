#pragma once

#include <cstdint>

#include "vlkcommon/service_table.h"
#include "vlkcommon/unique_handle.h"
#include "vlkperf/pdh_types.h"

// The one seam below the counter access: the calls of the Performance Data Helper the agent
// makes. win32/ fills it with PDH itself, linux/ with our /proc counter provider; tests may
// install a provider of recorded samples (service_guard_t<pdh_api_t>). Every call returns 0
// or a PDH status.
struct pdh_api_t {
    // PdhOpenQueryW with no data source and user data 0.
    pdh_status_t (*open_query)(pdh_query_t* query);
    // PdhAddCounterW with user data 0.
    pdh_status_t (*add_counter)(pdh_query_t query, const char16_t* path, pdh_counter_t* counter);
    // PdhValidatePathW.
    pdh_status_t (*validate_path)(const char16_t* path);
    // PdhRemoveCounter.
    pdh_status_t (*remove_counter)(pdh_counter_t counter);
    // PdhCloseQuery: also removes the counters still in the query.
    pdh_status_t (*close_query)(pdh_query_t query);
    // PdhCollectQueryData.
    pdh_status_t (*collect_query_data)(pdh_query_t query);
    // PdhGetRawCounterValue with no type output.
    pdh_status_t (*get_raw_counter_value)(pdh_counter_t counter, pdh_raw_counter_t* raw);
    // PdhCalculateCounterFromRawValue; `older` may be null.
    pdh_status_t (*calculate_counter_from_raw_value)(pdh_counter_t counter, uint32_t format,
                                                     const pdh_raw_counter_t* current,
                                                     const pdh_raw_counter_t* older,
                                                     pdh_fmt_countervalue_t* value);
    // PdhLookupPerfNameByIndexW on the local machine; size in characters, in and out.
    pdh_status_t (*lookup_perf_name_by_index)(uint32_t index, char16_t* buffer, uint32_t* size);
    // PdhMakeCounterPathW with the flags 0; size in characters, in and out.
    pdh_status_t (*make_counter_path)(const pdh_counter_path_elements_t* elements, char16_t* buffer,
                                      uint32_t* size);
    // The status as text, "[0x%08lX] " and the message (module_error_text with "PDH.DLL" on
    // Windows). The text lives in a per-thread buffer until the thread's next call.
    const char* (*error_text)(pdh_status_t status);
    // PdhAddEnglishCounterW with user data 0: the path's object and counter in English, whatever
    // the system's language. PDH_CSTATUS_NO_OBJECT where the system has no such call.
    pdh_status_t (*add_english_counter)(pdh_query_t query, const char16_t* path, pdh_counter_t* counter);
    // Whether the system knows an English path: PdhValidatePathW takes localized names only.
    pdh_status_t (*validate_english_path)(const char16_t* path);
};

// The implementation of this target.
const pdh_api_t* platform_pdh_api();

// Installs `api` for every later call (null restores the platform's) and returns the one that
// was in use; before the threads that use the counters start.
const pdh_api_t* install_service(const pdh_api_t* api);

// The calls through the installed implementation.
pdh_status_t pdh_open_query(pdh_query_t* query);
pdh_status_t pdh_add_counter(pdh_query_t query, const char16_t* path, pdh_counter_t* counter);
pdh_status_t pdh_validate_path(const char16_t* path);
pdh_status_t pdh_add_english_counter(pdh_query_t query, const char16_t* path, pdh_counter_t* counter);
pdh_status_t pdh_validate_english_path(const char16_t* path);
pdh_status_t pdh_remove_counter(pdh_counter_t counter);
pdh_status_t pdh_close_query(pdh_query_t query);

// A query of the installed seam, closed through it.
struct pdh_query_traits {
    using value_type = pdh_query_t;
    static value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { pdh_close_query(v); }
};
using unique_pdh_query_t = unique_handle_t<pdh_query_traits>;
pdh_status_t pdh_collect_query_data(pdh_query_t query);
pdh_status_t pdh_get_raw_counter_value(pdh_counter_t counter, pdh_raw_counter_t* raw);
pdh_status_t pdh_calculate_counter_from_raw_value(pdh_counter_t counter, uint32_t format,
                                                  const pdh_raw_counter_t* current,
                                                  const pdh_raw_counter_t* older,
                                                  pdh_fmt_countervalue_t* value);
pdh_status_t pdh_lookup_perf_name_by_index(uint32_t index, char16_t* buffer, uint32_t* size);
pdh_status_t pdh_make_counter_path(const pdh_counter_path_elements_t* elements, char16_t* buffer,
                                   uint32_t* size);
const char* pdh_error_text(pdh_status_t status);
