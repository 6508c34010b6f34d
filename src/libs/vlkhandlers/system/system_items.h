#pragma once

#include <cstdint>
#include <string>

#include "vlkitems/item_result.h"

// system.localtime[<type>]: "" or "utc" the seconds since 1970, "local" the local date, time
// and offset from UTC as text.
int system_localtime_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
// system.users.num: the sessions counter, read once.
int system_users_num_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
// system.uname: one line about the operating system. Implemented per platform.
int system_uname_handler(const char* key, const char* params, unsigned flags, item_result_t* result);

// One reading of the local clock.
struct local_time_t {
    int year = 0;    // e.g. 2013
    int month = 0;   // 1-12
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    long utc_offset = 0;  // seconds east of UTC, daylight saving included
};

// The clock now, in local time; false when it cannot be converted. Implemented per platform.
bool read_local_time(local_time_t* t);

// "YYYY-MM-DD,hh:mm:ss.mmm,+hh:mm".
std::string format_local_time(const local_time_t& t);
