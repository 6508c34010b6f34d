#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Which slots of an item_result_t hold a value.
constexpr unsigned RESULT_HAS_UI64 = 1;
constexpr unsigned RESULT_HAS_DBL = 2;
constexpr unsigned RESULT_HAS_STR = 4;
constexpr unsigned RESULT_HAS_TEXT = 8;
constexpr unsigned RESULT_HAS_MSG = 16;

// The result of one item check. A slot means something only while its bit is set; the
// getters derive a missing form on demand and keep it in its slot.
struct item_result_t {
    unsigned type = 0;
    uint64_t ui64 = 0;
    double dbl = 0.0;
    std::string str;
    std::string text;
    std::string msg;
};

void result_init(item_result_t* result);
void result_free(item_result_t* result);

// Null when the form cannot be had. The str and text sources may be trimmed in place.
const uint64_t* result_get_ui64(item_result_t* result);
const double* result_get_dbl(item_result_t* result);
const char* result_get_str(item_result_t* result);
const char* result_get_text(item_result_t* result);
// By type bit: 1, 2, 4, 8 as above, 16 the message (never derived); null otherwise.
const void* result_get_value(item_result_t* result, unsigned type);

void set_result_ui64(item_result_t* result, uint64_t value);
void set_result_dbl(item_result_t* result, double value);
void set_result_str(item_result_t* result, std::string_view value);
void set_result_text(item_result_t* result, std::string_view value);
void set_result_msg(item_result_t* result, std::string_view value);
