#include "vlkitems/item_result.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vlkcommon/numbers.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/str_util.h"

namespace {

constexpr double TWO_POW_63 = 9223372036854775808.0;
constexpr double TWO_POW_64 = 18446744073709551616.0;
constexpr size_t MAX_UI64_DIGITS = 21;

// Truncation toward zero with the unsigned wrap-around; values that have no 64-bit image
// (NaN, infinities, 2^64 and above) map to 2^63, as the processor's conversion does.
uint64_t dbl_to_ui64(double value)
{
    if (!std::isfinite(value) || value >= TWO_POW_64)
        return static_cast<uint64_t>(1) << 63;
    double t = std::trunc(value);
    if (t >= 0.0)
        return static_cast<uint64_t>(t);
    // Negative: reduce modulo 2^64 exactly (fmod is exact), then wrap.
    double r = std::fmod(t, TWO_POW_64);
    if (r >= -TWO_POW_63)
        return static_cast<uint64_t>(static_cast<int64_t>(r));
    return static_cast<uint64_t>(r + TWO_POW_64);
}

// Trailing spaces and quotes, then leading spaces, quotes and '+' go; the text is edited in
// its slot, so the stored value shows the trimming too.
void trim_number_text(std::string* s)
{
    trim_right(s->data(), " \"");
    trim_left(s->data(), " \"+");
    s->resize(std::strlen(s->c_str()));
}

std::string* number_source(item_result_t* result)
{
    if ((result->type & RESULT_HAS_STR) != 0)
        return &result->str;
    if ((result->type & RESULT_HAS_TEXT) != 0)
        return &result->text;
    return nullptr;
}

std::string format_number(const item_result_t* result)
{
    char buf[512];
    if ((result->type & RESULT_HAS_UI64) != 0)
        std::snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(result->ui64));
    else
        std::snprintf(buf, sizeof(buf), "%lf", result->dbl);
    return buf;
}

} // namespace

void result_init(item_result_t* result)
{
    result->type = 0;
    result->ui64 = 0;
    result->dbl = 0.0;
    result->str.clear();
    result->text.clear();
    result->msg.clear();
}

void result_free(item_result_t* result)
{
    result_init(result);
    result->str.shrink_to_fit();
    result->text.shrink_to_fit();
    result->msg.shrink_to_fit();
}

const uint64_t* result_get_ui64(item_result_t* result)
{
    if ((result->type & RESULT_HAS_UI64) != 0)
        return &result->ui64;
    if ((result->type & RESULT_HAS_DBL) != 0) {
        set_result_ui64(result, dbl_to_ui64(result->dbl));
        return &result->ui64;
    }
    std::string* src = number_source(result);
    if (src == nullptr)
        return nullptr;
    trim_number_text(src);
    strip_trailing_zeroes(src->data());
    src->resize(std::strlen(src->c_str()));
    uint64_t value = 0;
    if (src->empty() || src->size() > MAX_UI64_DIGITS || parse_uint64(src->c_str(), src->size(), &value) != SUCCEED)
        return nullptr;
    set_result_ui64(result, value);
    return &result->ui64;
}

const double* result_get_dbl(item_result_t* result)
{
    if ((result->type & RESULT_HAS_DBL) != 0)
        return &result->dbl;
    if ((result->type & RESULT_HAS_UI64) != 0) {
        set_result_dbl(result, static_cast<double>(result->ui64));
        return &result->dbl;
    }
    std::string* src = number_source(result);
    if (src == nullptr)
        return nullptr;
    trim_number_text(src);
    if (is_decimal_number(src->c_str()) != SUCCEED)
        return nullptr;
    set_result_dbl(result, std::strtod(src->c_str(), nullptr));
    return &result->dbl;
}

const char* result_get_str(item_result_t* result)
{
    if ((result->type & RESULT_HAS_STR) != 0)
        return result->str.c_str();
    if ((result->type & RESULT_HAS_TEXT) != 0) {
        // A string is one line: the text up to its first line break.
        size_t end = result->text.find_first_of("\r\n");
        set_result_str(result, std::string_view(result->text).substr(0, end));
        return result->str.c_str();
    }
    if ((result->type & (RESULT_HAS_UI64 | RESULT_HAS_DBL)) == 0)
        return nullptr;
    set_result_str(result, format_number(result));
    return result->str.c_str();
}

const char* result_get_text(item_result_t* result)
{
    if ((result->type & RESULT_HAS_TEXT) != 0)
        return result->text.c_str();
    if ((result->type & RESULT_HAS_STR) != 0) {
        set_result_text(result, result->str);
        return result->text.c_str();
    }
    if ((result->type & (RESULT_HAS_UI64 | RESULT_HAS_DBL)) == 0)
        return nullptr;
    set_result_text(result, format_number(result));
    return result->text.c_str();
}

const void* result_get_value(item_result_t* result, unsigned type)
{
    switch (type) {
    case RESULT_HAS_UI64: return result_get_ui64(result);
    case RESULT_HAS_DBL: return result_get_dbl(result);
    case RESULT_HAS_STR: return result_get_str(result);
    case RESULT_HAS_TEXT: return result_get_text(result);
    case RESULT_HAS_MSG: return (result->type & RESULT_HAS_MSG) != 0 ? result->msg.c_str() : nullptr;
    default: return nullptr;
    }
}

void set_result_ui64(item_result_t* result, uint64_t value)
{
    result->ui64 = value;
    result->type |= RESULT_HAS_UI64;
}

void set_result_dbl(item_result_t* result, double value)
{
    result->dbl = value;
    result->type |= RESULT_HAS_DBL;
}

void set_result_str(item_result_t* result, std::string_view value)
{
    result->str.assign(value);
    result->type |= RESULT_HAS_STR;
}

void set_result_text(item_result_t* result, std::string_view value)
{
    result->text.assign(value);
    result->type |= RESULT_HAS_TEXT;
}

void set_result_msg(item_result_t* result, std::string_view value)
{
    result->msg.assign(value);
    result->type |= RESULT_HAS_MSG;
}
