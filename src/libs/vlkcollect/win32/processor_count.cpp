/*
 * Takes the logical processor count from GetSystemInfo, which reports no failure.
 */
#include "vlkcollect/processor_count.h"

#include <windows.h>

int query_processor_count()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}
