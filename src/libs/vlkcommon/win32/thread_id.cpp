/*
 * Gives the calling thread's Windows identifier as a signed long.
 */
#include <windows.h>

#include "vlkcommon/console.h"

long current_thread_id()
{
    return static_cast<long>(GetCurrentThreadId());
}
