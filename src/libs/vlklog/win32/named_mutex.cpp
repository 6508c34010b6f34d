/*
 * Maps the named mutex onto a Windows kernel mutex, which excludes threads and processes alike and
 * is recursive for its owning thread. A successful create fills the handle, lock and unlock work
 * on it in pairs, and destroy clears it. Lock and unlock failures end the process, while create
 * and destroy report theirs to the caller.
 */
#include "vlklog/named_mutex.h"

#include <windows.h>

#include <cstdlib>

#include "vlkcommon/console.h"
#include "vlkcommon/win32/wide.h"
#include "vlklog/error_text.h"

bool named_mutex_create(named_mutex_t* mutex, const char16_t* name)
{
    // When the name already exists, the call opens that mutex and still returns a handle, so both
    // cases count as success.
    HANDLE handle = CreateMutexW(nullptr, FALSE, as_wide(name));
    if (handle == nullptr) {
        console_error("error on mutex creating: %s", system_error_text(GetLastError()));
        return false;
    }
    mutex->handle = handle;
    return true;
}

void named_mutex_lock_impl(const char* source_file, int source_line, named_mutex_t* mutex)
{
    if (mutex->handle == nullptr)
        return;
    // An abandoned mutex (its owner died holding it) is handed to this waiter: refusing it
    // would end this process too, abandon the mutex again and end every later process.
    const DWORD result = WaitForSingleObject(mutex->handle, INFINITE);
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
        console_error("[file:'%s',line:%d] lock failed: %s", source_file, source_line,
                      system_error_text(GetLastError()));
        std::exit(-1);
    }
}

void named_mutex_unlock_impl(const char* source_file, int source_line, named_mutex_t* mutex)
{
    if (mutex->handle == nullptr)
        return;
    // Fails when the calling thread does not own the mutex, so the thread that locked must also
    // unlock, once per lock.
    if (!ReleaseMutex(mutex->handle)) {
        console_error("[file:'%s',line:%d] unlock failed: %s", source_file, source_line,
                      system_error_text(GetLastError()));
        std::exit(-1);
    }
}

bool named_mutex_destroy(named_mutex_t* mutex)
{
    if (mutex->handle == nullptr)
        return true;
    if (!CloseHandle(mutex->handle)) {
        console_error("error on mutex destroying: %s", system_error_text(GetLastError()));
        return false;
    }
    mutex->handle = nullptr;
    return true;
}
