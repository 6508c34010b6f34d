#include <sys/timeb.h>

#include <ctime>

#include "vlkhandlers/system/system_items.h"

bool read_local_time(local_time_t* t)
{
    __timeb64 now{};
    _ftime64_s(&now);
    tm local{};
    if (_localtime64_s(&local, &now.time) != 0)
        return false;
    // The C library's zone: seconds west of UTC, plus an hour in daylight saving time.
    long offset = -_timezone;
    if (local.tm_isdst > 0)
        offset += 3600;
    *t = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
          now.millitm, offset};
    return true;
}
