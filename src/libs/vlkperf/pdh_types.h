#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Values and records of the Performance Data Helper as the agent sees them. The same shapes
// serve the Windows interface and the Linux counter provider, so the collector logic is one.
// The names and values are those of the system's pdhmsg.h; include this before <pdh.h>, whose
// macros of the same names would rewrite the declarations (the values agree).

using pdh_status_t = uint32_t;

// Handles of a query and of a counter within it; none is nullptr.
using pdh_query_t = void*;
using pdh_counter_t = void*;

constexpr pdh_status_t PDH_CSTATUS_VALID_DATA = 0x00000000;
constexpr pdh_status_t PDH_CSTATUS_NEW_DATA = 0x00000001;
constexpr pdh_status_t PDH_CSTATUS_NO_MACHINE = 0x800007D0;
constexpr pdh_status_t PDH_CSTATUS_NO_INSTANCE = 0x800007D1;
constexpr pdh_status_t PDH_MORE_DATA = 0x800007D2;
constexpr pdh_status_t PDH_CSTATUS_ITEM_NOT_VALIDATED = 0x800007D3;
constexpr pdh_status_t PDH_NO_DATA = 0x800007D5;
constexpr pdh_status_t PDH_CALC_NEGATIVE_DENOMINATOR = 0x800007D6;
constexpr pdh_status_t PDH_CALC_NEGATIVE_TIMEBASE = 0x800007D7;
constexpr pdh_status_t PDH_CALC_NEGATIVE_VALUE = 0x800007D8;
constexpr pdh_status_t PDH_CSTATUS_NO_OBJECT = 0xC0000BB8;
constexpr pdh_status_t PDH_CSTATUS_NO_COUNTER = 0xC0000BB9;
constexpr pdh_status_t PDH_CSTATUS_INVALID_DATA = 0xC0000BBA;
constexpr pdh_status_t PDH_MEMORY_ALLOCATION_FAILURE = 0xC0000BBB;
constexpr pdh_status_t PDH_INVALID_HANDLE = 0xC0000BBC;
constexpr pdh_status_t PDH_INVALID_ARGUMENT = 0xC0000BBD;
constexpr pdh_status_t PDH_CSTATUS_NO_COUNTERNAME = 0xC0000BBF;
constexpr pdh_status_t PDH_CSTATUS_BAD_COUNTERNAME = 0xC0000BC0;
constexpr pdh_status_t PDH_INVALID_BUFFER = 0xC0000BC1;
constexpr pdh_status_t PDH_INSUFFICIENT_BUFFER = 0xC0000BC2;
constexpr pdh_status_t PDH_INVALID_PATH = 0xC0000BC4;
constexpr pdh_status_t PDH_INVALID_INSTANCE = 0xC0000BC5;
constexpr pdh_status_t PDH_INVALID_DATA = 0xC0000BC6;

// The only format the agent asks for.
constexpr uint32_t PDH_FMT_DOUBLE = 0x00000200;

// True for the two statuses that carry valid data.
constexpr bool pdh_status_is_valid(pdh_status_t status)
{
    return status == PDH_CSTATUS_VALID_DATA || status == PDH_CSTATUS_NEW_DATA;
}

// One raw sample (PDH_RAW_COUNTER): the time stamp is in 100-nanosecond units since 1601.
struct pdh_raw_counter_t {
    pdh_status_t c_status = 0;
    uint64_t time_stamp = 0;
    int64_t first_value = 0;
    int64_t second_value = 0;
    uint32_t multi_count = 0;
};

// A calculated value in the format PDH_FMT_DOUBLE (PDH_FMT_COUNTERVALUE).
struct pdh_fmt_countervalue_t {
    pdh_status_t c_status = 0;
    double double_value = 0.0;
};

// The parts of a counter path (PDH_COUNTER_PATH_ELEMENTS). The machine name keeps its leading
// "\\"; an instance index of 0 is not written into a built path.
struct pdh_counter_path_elements_t {
    std::optional<std::u16string> machine_name;
    std::optional<std::u16string> object_name;
    std::optional<std::u16string> instance_name;
    std::optional<std::u16string> parent_instance;
    uint32_t instance_index = 0;
    std::optional<std::u16string> counter_name;
};
