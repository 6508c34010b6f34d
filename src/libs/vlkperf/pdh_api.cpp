/*
 * Forwards each pdh_* call to a table of function pointers, so callers look the same whichever
 * provider answers. One slot holds the choice of table, and install_service exchanges it. The
 * wrappers fetch the current table on each call and return its answer unchanged. Handles mean
 * something only to the provider that issued them, so a query has to be closed before the table is
 * exchanged.
 */
#include "vlkperf/pdh_api.h"

#include "vlkcommon/service_slot.h"

namespace {

// Takes the function itself, so the slot can ask for the platform's table.
service_slot_t<pdh_api_t> pdh_slot{platform_pdh_api};

const pdh_api_t* api()
{
    return &pdh_slot.current();
}

}  // namespace

// The parameter hides the function api() here, so the slot is used directly. Keep the returned
// pointer to put the earlier table back.
const pdh_api_t* install_service(const pdh_api_t* api)
{
    return pdh_slot.exchange(api);
}

pdh_status_t pdh_open_query(pdh_query_t* query)
{
    return api()->open_query(query);
}

pdh_status_t pdh_add_counter(pdh_query_t query, const char16_t* path, pdh_counter_t* counter)
{
    return api()->add_counter(query, path, counter);
}

pdh_status_t pdh_validate_path(const char16_t* path)
{
    return api()->validate_path(path);
}

pdh_status_t pdh_add_english_counter(pdh_query_t query, const char16_t* path, pdh_counter_t* counter)
{
    return api()->add_english_counter(query, path, counter);
}

pdh_status_t pdh_validate_english_path(const char16_t* path)
{
    return api()->validate_english_path(path);
}

pdh_status_t pdh_remove_counter(pdh_counter_t counter)
{
    return api()->remove_counter(counter);
}

pdh_status_t pdh_close_query(pdh_query_t query)
{
    return api()->close_query(query);
}

pdh_status_t pdh_collect_query_data(pdh_query_t query)
{
    return api()->collect_query_data(query);
}

pdh_status_t pdh_get_raw_counter_value(pdh_counter_t counter, pdh_raw_counter_t* raw)
{
    return api()->get_raw_counter_value(counter, raw);
}

pdh_status_t pdh_calculate_counter_from_raw_value(pdh_counter_t counter, uint32_t format,
                                                  const pdh_raw_counter_t* current,
                                                  const pdh_raw_counter_t* older,
                                                  pdh_fmt_countervalue_t* value)
{
    return api()->calculate_counter_from_raw_value(counter, format, current, older, value);
}

pdh_status_t pdh_lookup_perf_name_by_index(uint32_t index, char16_t* buffer, uint32_t* size)
{
    return api()->lookup_perf_name_by_index(index, buffer, size);
}

pdh_status_t pdh_make_counter_path(const pdh_counter_path_elements_t* elements, char16_t* buffer,
                                   uint32_t* size)
{
    return api()->make_counter_path(elements, buffer, size);
}

const char* pdh_error_text(pdh_status_t status)
{
    return api()->error_text(status);
}
