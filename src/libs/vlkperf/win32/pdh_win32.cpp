// The counter seam over the Performance Data Helper of Windows.

// Our declarations come before the SDK's: its status codes are macros of the same names and
// values, which would otherwise rewrite the declarations.
#include "vlklog/error_text.h"
#include "vlkperf/pdh_api.h"

#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>

#include <optional>
#include <string>

#include "vlkcommon/win32/wide.h"

namespace {

PDH_RAW_COUNTER to_pdh(const pdh_raw_counter_t& raw)
{
    PDH_RAW_COUNTER out{};
    out.CStatus = raw.c_status;
    // The 64-bit stamp is split into the halves of a FILETIME: 0x0000000500000007 becomes high 5
    // and low 7. from_pdh joins them again, so a sample survives the trip out and back.
    out.TimeStamp.dwLowDateTime = static_cast<DWORD>(raw.time_stamp & 0xFFFFFFFFu);
    out.TimeStamp.dwHighDateTime = static_cast<DWORD>(raw.time_stamp >> 32);
    out.FirstValue = raw.first_value;
    out.SecondValue = raw.second_value;
    out.MultiCount = raw.multi_count;
    return out;
}

pdh_raw_counter_t from_pdh(const PDH_RAW_COUNTER& raw)
{
    pdh_raw_counter_t out;
    out.c_status = raw.CStatus;
    // The high half is widened before the shift, since shifting a 32-bit DWORD by 32 bits is
    // undefined.
    out.time_stamp = (static_cast<uint64_t>(raw.TimeStamp.dwHighDateTime) << 32) | raw.TimeStamp.dwLowDateTime;
    out.first_value = raw.FirstValue;
    out.second_value = raw.SecondValue;
    out.multi_count = raw.MultiCount;
    return out;
}

// The caller's handle is written only on success. The null source asks for live data rather than a
// log file.
pdh_status_t win32_open_query(pdh_query_t* query)
{
    PDH_HQUERY handle = nullptr;
    PDH_STATUS status = PdhOpenQueryW(nullptr, 0, &handle);
    if (status == ERROR_SUCCESS)
        *query = handle;
    return static_cast<pdh_status_t>(status);
}

// The handle reaches *counter only on success; add_query_counter relies on a null *counter after a
// failed add to know that there is nothing to remove.
pdh_status_t win32_add_counter(pdh_query_t query, const char16_t* path, pdh_counter_t* counter)
{
    PDH_HCOUNTER handle = nullptr;
    PDH_STATUS status = PdhAddCounterW(static_cast<PDH_HQUERY>(query), as_wide(path), 0, &handle);
    if (status == ERROR_SUCCESS)
        *counter = handle;
    return static_cast<pdh_status_t>(status);
}

pdh_status_t win32_validate_path(const char16_t* path)
{
    return static_cast<pdh_status_t>(PdhValidatePathW(as_wide(path)));
}

using add_english_counter_fn = PDH_STATUS(WINAPI*)(PDH_HQUERY, LPCWSTR, DWORD_PTR, PDH_HCOUNTER*);

// PdhAddEnglishCounterW exists since Vista: looked up in the loaded PDH, so that the program
// still starts where it is missing.
add_english_counter_fn english_counter_call()
{
    static const add_english_counter_fn call = [] {
        HMODULE pdh = GetModuleHandleW(L"pdh.dll");
        FARPROC address = pdh != nullptr ? GetProcAddress(pdh, "PdhAddEnglishCounterW") : nullptr;
        return reinterpret_cast<add_english_counter_fn>(reinterpret_cast<void (*)()>(address));
    }();
    return call;
}

pdh_status_t win32_add_english_counter(pdh_query_t query, const char16_t* path, pdh_counter_t* counter)
{
    const add_english_counter_fn call = english_counter_call();
    if (call == nullptr)
        return PDH_CSTATUS_NO_OBJECT;
    PDH_HCOUNTER handle = nullptr;
    PDH_STATUS status = call(static_cast<PDH_HQUERY>(query), as_wide(path), 0, &handle);
    if (status == ERROR_SUCCESS)
        *counter = handle;
    return static_cast<pdh_status_t>(status);
}

// PDH has no English form of PdhValidatePathW: the path is added to a query of its own, which
// checks it the same way, and the query is closed again.
pdh_status_t win32_validate_english_path(const char16_t* path)
{
    if (english_counter_call() == nullptr)
        return PDH_CSTATUS_NO_OBJECT;
    PDH_HQUERY query = nullptr;
    PDH_STATUS status = PdhOpenQueryW(nullptr, 0, &query);
    if (status != ERROR_SUCCESS)
        return static_cast<pdh_status_t>(status);
    pdh_counter_t counter = nullptr;
    const pdh_status_t added = win32_add_english_counter(query, path, &counter);
    PdhCloseQuery(query);
    return added;
}

pdh_status_t win32_remove_counter(pdh_counter_t counter)
{
    return static_cast<pdh_status_t>(PdhRemoveCounter(static_cast<PDH_HCOUNTER>(counter)));
}

pdh_status_t win32_close_query(pdh_query_t query)
{
    return static_cast<pdh_status_t>(PdhCloseQuery(static_cast<PDH_HQUERY>(query)));
}

pdh_status_t win32_collect_query_data(pdh_query_t query)
{
    return static_cast<pdh_status_t>(PdhCollectQueryData(static_cast<PDH_HQUERY>(query)));
}

// On success the sample may still carry a bad status of its own, which read_raw_counter checks; on
// failure *raw is left alone.
pdh_status_t win32_get_raw_counter_value(pdh_counter_t counter, pdh_raw_counter_t* raw)
{
    PDH_RAW_COUNTER value{};
    PDH_STATUS status = PdhGetRawCounterValue(static_cast<PDH_HCOUNTER>(counter), nullptr, &value);
    if (status == ERROR_SUCCESS)
        *raw = from_pdh(value);
    return static_cast<pdh_status_t>(status);
}

// Wine's PDH reads the older sample without checking it for null and faults: there, a missing
// older sample is given as the current one (Wine's raw values are constant anyway). Windows
// itself gets the null, which is what makes a rate counter report that it needs a second sample.
bool older_sample_required()
{
    // Worked out on the first call and kept; the initialisation of a local static is thread-safe.
    static const bool required = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return required;
}

pdh_status_t win32_calculate_counter_from_raw_value(pdh_counter_t counter, uint32_t format,
                                                    const pdh_raw_counter_t* current, const pdh_raw_counter_t* older,
                                                    pdh_fmt_countervalue_t* value)
{
    PDH_RAW_COUNTER first = to_pdh(*current);
    PDH_RAW_COUNTER second{};
    PDH_RAW_COUNTER* second_arg = nullptr;
    if (older != nullptr) {
        second = to_pdh(*older);
        second_arg = &second;
    } else if (older_sample_required()) {
        second = first;
        second_arg = &second;
    }
    PDH_FMT_COUNTERVALUE formatted{};
    PDH_STATUS status =
        PdhCalculateCounterFromRawValue(static_cast<PDH_HCOUNTER>(counter), format, &first, second_arg, &formatted);
    // Copied even when the call failed, and the structure starts zeroed, so a zero c_status proves
    // nothing by itself: test the returned status first, as calculation_outcome does.
    value->c_status = formatted.CStatus;
    // The value is a union in PDH, and this member is the right one only when the format is
    // PDH_FMT_DOUBLE.
    value->double_value = formatted.doubleValue;
    return static_cast<pdh_status_t>(status);
}

pdh_status_t win32_lookup_perf_name_by_index(uint32_t index, char16_t* buffer, uint32_t* size)
{
    // Sizes count characters, not bytes, in both directions; the count from PDH is handed back on
    // failure as well.
    DWORD chars = *size;
    PDH_STATUS status = PdhLookupPerfNameByIndexW(nullptr, index, reinterpret_cast<wchar_t*>(buffer), &chars);
    *size = chars;
    return static_cast<pdh_status_t>(status);
}

// PDH takes writable texts in the elements: hand it copies.
wchar_t* element(std::optional<std::u16string>& text)
{
    // The pointer leads into the string held by the optional and lasts only as long as that. An
    // absent element becomes null, while an empty one becomes a pointer to an empty text.
    return text ? reinterpret_cast<wchar_t*>(text->data()) : nullptr;
}

pdh_status_t win32_make_counter_path(const pdh_counter_path_elements_t* elements, char16_t* buffer, uint32_t* size)
{
    // Must outlive the PdhMakeCounterPathW call, because pdh_elements only points into it.
    pdh_counter_path_elements_t copy = *elements;
    PDH_COUNTER_PATH_ELEMENTS_W pdh_elements{};
    pdh_elements.szMachineName = element(copy.machine_name);
    pdh_elements.szObjectName = element(copy.object_name);
    pdh_elements.szInstanceName = element(copy.instance_name);
    pdh_elements.szParentInstance = element(copy.parent_instance);
    pdh_elements.dwInstanceIndex = copy.instance_index;
    pdh_elements.szCounterName = element(copy.counter_name);
    DWORD chars = *size;
    PDH_STATUS status = PdhMakeCounterPathW(&pdh_elements, reinterpret_cast<wchar_t*>(buffer), &chars, 0);
    *size = chars;
    return static_cast<pdh_status_t>(status);
}

const char* win32_error_text(pdh_status_t status)
{
    // PDH status codes have their message texts in PDH.DLL itself, not in the system's message
    // table.
    return module_error_text(status, u"PDH.DLL");
}

constexpr pdh_api_t win32_pdh_api = {
    win32_open_query,
    win32_add_counter,
    win32_validate_path,
    win32_remove_counter,
    win32_close_query,
    win32_collect_query_data,
    win32_get_raw_counter_value,
    win32_calculate_counter_from_raw_value,
    win32_lookup_perf_name_by_index,
    win32_make_counter_path,
    win32_error_text,
    win32_add_english_counter,
    win32_validate_english_path,
};

}  // namespace

const pdh_api_t* platform_pdh_api()
{
    return &win32_pdh_api;
}
