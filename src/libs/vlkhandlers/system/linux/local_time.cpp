#include <ctime>

#include "vlkhandlers/system/system_items.h"

bool read_local_time(local_time_t* t)
{
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    tm local{};
    if (localtime_r(&now.tv_sec, &local) == nullptr)
        return false;
    *t = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
          static_cast<int>(now.tv_nsec / 1000000),
          // The C library's own offset of that moment: the standard offset and the daylight
          // saving shift of the zone's rules, whatever its size.
          local.tm_gmtoff};
    return true;
}
