#include "vlkcollect/processor_count.h"

#include <unistd.h>

int query_processor_count()
{
    // The processors online now, as the Windows build counts the ones the system reports.
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 0;
}
