#include "vlkperf/perf_access.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vlkcommon/numbers.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/utf16.h"
#include "vlklog/log.h"

namespace {

// A looked-up name; nodes are never freed, so a returned name stays valid for the process.
struct counter_name_node_t {
    uint32_t index = 0;
    char16_t name[PDH_MAX_COUNTER_NAME] = {};
    counter_name_node_t* next = nullptr;
};

// Guards the list head and its links. A name does not change once its node is linked, so a
// returned pointer may be read after the lock is released.
std::mutex counter_name_lock;
counter_name_node_t* counter_name_cache = nullptr;

// The value of a text of decimal digits; too large a value becomes one no system knows.
uint32_t wide_digits_value(const std::u16string& digits)
{
    // The 64-bit total cannot overflow: it is at most UINT32_MAX before each step, so no step
    // exceeds 42949672959. For "238" it runs 2, 23, 238; "4294967296" passes the limit on its last
    // digit and gives UINT32_MAX.
    uint64_t value = 0;
    for (char16_t c : digits) {
        value = value * 10 + static_cast<uint64_t>(c - u'0');
        if (value > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

bool is_numeric_name(const std::optional<std::u16string>& name)
{
    return name && SUCCEED == is_wide_digits(name->c_str());
}

// The refusals that say the system does not know a name of the path: it may then be written
// with the English names, which a localized system knows only through the English calls.
bool is_unknown_name(pdh_status_t status)
{
    return status == PDH_CSTATUS_NO_OBJECT || status == PDH_CSTATUS_NO_COUNTER;
}

// The English call's answer, unless it knows the names no better: then the path is reported
// as the system refused it. A missing instance of an English path is thus told as such.
pdh_status_t english_retry(pdh_status_t refusal, pdh_status_t english)
{
    return is_unknown_name(english) ? refusal : english;
}

// The outcome of a calculation: the call's failure, else the value's own bad status.
pdh_status_t calculation_outcome(pdh_status_t status, const pdh_fmt_countervalue_t& value)
{
    if (status != PDH_CSTATUS_VALID_DATA)
        return status;
    // PDH_CSTATUS_NEW_DATA is folded into PDH_CSTATUS_VALID_DATA, so callers need only one
    // comparison.
    return pdh_status_is_valid(value.c_status) ? PDH_CSTATUS_VALID_DATA : value.c_status;
}

}  // namespace

// The path is read as well as written: the failure message quotes its old text, so it must hold a
// terminated string on entry.
pdh_status_t make_counter_path(const char* caller, const pdh_counter_path_elements_t* elements, char* path)
{
    auto buffer = std::make_unique<char16_t[]>(PDH_MAX_COUNTER_PATH);
    uint32_t size = PDH_MAX_COUNTER_PATH;
    pdh_status_t status = pdh_make_counter_path(elements, buffer.get(), &size);
    if (status != PDH_CSTATUS_VALID_DATA) {
        vlk_log(LOGLVL_ERROR, "%s(): cannot make counterpath \"%s\": %s", caller, path, pdh_error_text(status));
        return status;
    }
    utf16_to_utf8_buf(buffer.get(), path, PDH_MAX_COUNTER_PATH);
    return PDH_CSTATUS_VALID_DATA;
}

pdh_status_t open_counter_query(const char* caller, pdh_query_t* query)
{
    pdh_status_t status = pdh_open_query(query);
    if (status != PDH_CSTATUS_VALID_DATA)
        vlk_log(LOGLVL_ERROR, "%s(): call to PdhOpenQuery() failed: %s", caller, pdh_error_text(status));
    return status;
}

pdh_status_t add_query_counter(const char* caller, int* entry_status, pdh_query_t query, const char* path,
                               pdh_counter_t* counter)
{
    std::u16string wpath = utf8_to_utf16(path);
    pdh_status_t status = PDH_CSTATUS_VALID_DATA;

    // An entry that is retried keeps its handle; only its path is validated again.
    if (*counter == nullptr) {
        status = pdh_add_counter(query, wpath.c_str(), counter);
        if (is_unknown_name(status))
            status = english_retry(status, pdh_add_english_counter(query, wpath.c_str(), counter));
    }
    if (status == PDH_CSTATUS_VALID_DATA) {
        status = pdh_validate_path(wpath.c_str());
        if (is_unknown_name(status))
            status = english_retry(status, pdh_validate_english_path(wpath.c_str()));
    }

    if (status != PDH_CSTATUS_VALID_DATA) {
        if (*counter != nullptr && pdh_remove_counter(*counter) == PDH_CSTATUS_VALID_DATA)
            *counter = nullptr;
        if (entry_status != nullptr)
            *entry_status = COUNTER_UNSUPPORTED;
        vlk_log(LOGLVL_DEBUG, "%s(): unable to add PerfCounter \"%s\": %s", caller, path, pdh_error_text(status));
        return status;
    }

    if (entry_status != nullptr)
        *entry_status = COUNTER_ADDED;
    vlk_log(LOGLVL_DEBUG, "%s(): PerfCounter \"%s\" successfully added", caller, path);
    return PDH_CSTATUS_VALID_DATA;
}

pdh_status_t collect_query(const char* caller, const char* path, pdh_query_t query)
{
    pdh_status_t status = pdh_collect_query_data(query);
    if (status != PDH_CSTATUS_VALID_DATA)
        vlk_log(LOGLVL_DEBUG, "%s(): cannot collect data \"%s\": %s", caller, path, pdh_error_text(status));
    return status;
}

pdh_status_t read_raw_counter(const char* caller, const char* path, pdh_counter_t counter, pdh_raw_counter_t* raw)
{
    pdh_status_t status = pdh_get_raw_counter_value(counter, raw);
    // A call that succeeds can still deliver a bad sample; the sample's status then replaces the
    // call's, so callers test one value.
    if (status == PDH_CSTATUS_VALID_DATA && !pdh_status_is_valid(raw->c_status))
        status = raw->c_status;
    if (status != PDH_CSTATUS_VALID_DATA)
        vlk_log(LOGLVL_DEBUG, "%s(): cannot get counter value \"%s\": %s", caller, path, pdh_error_text(status));
    return status;
}

pdh_status_t read_counter_value_once(const char* caller, const char* path, double* value)
{
    unique_pdh_query_t owned_query;
    pdh_counter_t counter = nullptr;

    pdh_status_t status = open_counter_query(caller, owned_query.put());
    if (status != PDH_CSTATUS_VALID_DATA)
        return status;
    const pdh_query_t query = owned_query.get();

    status = add_query_counter(caller, nullptr, query, path, &counter);
    if (status != PDH_CSTATUS_VALID_DATA)
        return status;

    pdh_raw_counter_t first;
    // The assignments inside the condition keep the first failing status, and the short circuit
    // avoids reading a counter whose collection failed.
    if (PDH_CSTATUS_VALID_DATA == (status = collect_query(caller, path, query)) &&
        PDH_CSTATUS_VALID_DATA == (status = read_raw_counter(caller, path, counter, &first))) {
        pdh_fmt_countervalue_t formatted;
        // No older sample is passed at first: a counter that needs only one is finished here, and
        // PDH_CSTATUS_INVALID_DATA is taken as the request for a second.
        status = pdh_calculate_counter_from_raw_value(counter, PDH_FMT_DOUBLE, &first, nullptr, &formatted);

        if (status == PDH_CSTATUS_INVALID_DATA) {
            // A rate counter: its value is the change between two samples a second apart.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            pdh_raw_counter_t second;
            if (PDH_CSTATUS_VALID_DATA == (status = collect_query(caller, path, query)) &&
                PDH_CSTATUS_VALID_DATA == (status = read_raw_counter(caller, path, counter, &second))) {
                // The newer sample goes first and the older one after it.
                status = pdh_calculate_counter_from_raw_value(counter, PDH_FMT_DOUBLE, &second, &first, &formatted);
            }
        }

        // Looks at the formatted value only when the status is good, so a failed second sample
        // cannot let the first attempt's result through.
        status = calculation_outcome(status, formatted);
        if (status != PDH_CSTATUS_VALID_DATA) {
            vlk_log(LOGLVL_WARNING, "%s(): cannot calculate counter value \"%s\": %s", caller, path,
                    pdh_error_text(status));
        } else {
            *value = formatted.double_value;
        }
    }

    // Reached on success and failure alike once the counter was added; add_query_counter cleans up
    // after its own failures.
    pdh_remove_counter(counter);
    return status;
}

const char16_t* get_counter_name(uint32_t index)
{
    vlk_log(LOGLVL_DEBUG, "In %s() pdhIndex:%u", "get_counter_name", index);

    // Held across the system look-up too, so two threads asking for the same new index cannot both
    // add a node.
    std::lock_guard<std::mutex> guard(counter_name_lock);
    for (const counter_name_node_t* node = counter_name_cache; node != nullptr; node = node->next) {
        if (node->index == index) {
            vlk_log(LOGLVL_DEBUG, "End of %s():SUCCEED", "get_counter_name");
            return node->name;
        }
    }

    auto node = std::make_unique<counter_name_node_t>();
    node->index = index;
    uint32_t size = PDH_MAX_COUNTER_NAME;
    pdh_status_t status = pdh_lookup_perf_name_by_index(index, node->name, &size);
    if (status != PDH_CSTATUS_VALID_DATA) {
        // Not cached: the next request for the index asks the system again.
        vlk_log(LOGLVL_ERROR, "PdhLookupPerfNameByIndex() failed: %s", pdh_error_text(status));
        vlk_log(LOGLVL_DEBUG, "End of %s():FAIL", "get_counter_name");
        return UNKNOWN_COUNTER_NAME;
    }
    node->name[PDH_MAX_COUNTER_NAME - 1] = u'\0';

    // Complete before it is linked in.
    node->next = counter_name_cache;
    // The list takes ownership here; on the failure path above, the unique_ptr frees the node
    // instead.
    counter_name_cache = node.release();
    vlk_log(LOGLVL_DEBUG, "End of %s():SUCCEED", "get_counter_name");
    return counter_name_cache->name;
}

int check_counter_path(char* path)
{
    std::u16string wpath = utf8_to_utf16(path);
    pdh_counter_path_elements_t elements;

    // Our parser validates and splits in one pass, so a path it refuses is reported the way a
    // refusal at the size query would be.
    pdh_status_t status = parse_counter_path(wpath.c_str(), &elements);
    if (status != PDH_CSTATUS_VALID_DATA) {
        vlk_log(LOGLVL_ERROR, "cannot get required buffer size for counter path \"%s\": %s", path,
                pdh_error_text(status));
        return FAIL;
    }

    bool object_numeric = is_numeric_name(elements.object_name);
    bool counter_numeric = is_numeric_name(elements.counter_name);
    // A path without numeric names is accepted with its text untouched, not rebuilt.
    if (!object_numeric && !counter_numeric)
        return SUCCEED;

    // An unknown index gives UNKNOWN_COUNTER_NAME and no failure, so SUCCEED does not show that
    // the counter exists. In "\238\Name" only the object is replaced.
    if (object_numeric)
        elements.object_name = std::u16string(get_counter_name(wide_digits_value(*elements.object_name)));
    if (counter_numeric)
        elements.counter_name = std::u16string(get_counter_name(wide_digits_value(*elements.counter_name)));

    if (PDH_CSTATUS_VALID_DATA != make_counter_path("check_counter_path", &elements, path))
        return FAIL;

    vlk_log(LOGLVL_DEBUG, "counter path converted to \"%s\"", path);
    return SUCCEED;
}
