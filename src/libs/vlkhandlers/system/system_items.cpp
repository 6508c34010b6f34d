#include "vlkhandlers/system/system_items.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vlkcommon/result_codes.h"
#include "vlkitems/item_key.h"
#include "vlkhandlers/perf/perf_items.h"

namespace {

constexpr int LOCALTIME_MAX_PARAMS = 3;
constexpr size_t LOCALTIME_PARAM_SIZE = 16;
// Room beyond the 31 characters the text has, for numbers the compiler cannot bound.
constexpr size_t LOCALTIME_TEXT_SIZE = 96;
constexpr unsigned SESSIONS_OBJECT_INDEX = 2176;
constexpr unsigned SESSIONS_COUNTER_INDEX = 2178;

} // namespace

std::string format_local_time(const local_time_t& t)
{
    const long offset = t.utc_offset;
    const long magnitude = std::labs(offset);
    char text[LOCALTIME_TEXT_SIZE];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d,%02d:%02d:%02d.%03d,%c%02ld:%02ld", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond, offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    return text;
}

int system_localtime_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > LOCALTIME_MAX_PARAMS)
        return HANDLER_FAIL;
    char type[LOCALTIME_PARAM_SIZE];
    if (get_key_param(params, 1, type, sizeof(type)) != 0)
        return HANDLER_FAIL;

    if (type[0] == '\0' || std::strcmp(type, "utc") == 0) {
        set_result_ui64(result, static_cast<uint64_t>(std::time(nullptr)));
        return HANDLER_OK;
    }
    if (std::strcmp(type, "local") == 0) {
        local_time_t t;
        if (!read_local_time(&t))
            return HANDLER_FAIL;
        set_result_str(result, format_local_time(t));
        return HANDLER_OK;
    }
    return HANDLER_FAIL;
}

int system_users_num_handler(const char* key, const char*, unsigned flags, item_result_t* result)
{
    char path[32];
    std::snprintf(path, sizeof(path), "\\%u\\%u", SESSIONS_OBJECT_INDEX, SESSIONS_COUNTER_INDEX);
    return perf_counter_handler(key, path, flags, result);
}
