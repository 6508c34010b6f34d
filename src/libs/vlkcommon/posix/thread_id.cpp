/*
 * Asks the kernel for the calling thread's id directly.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include "vlkcommon/console.h"

long current_thread_id()
{
    return static_cast<long>(syscall(SYS_gettid));
}
