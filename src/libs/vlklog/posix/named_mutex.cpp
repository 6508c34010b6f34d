#include "vlklog/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "vlkcommon/console.h"
#include "vlkcommon/posix/fd_handle.h"
#include "vlklog/error_text.h"
#include "vlkcommon/utf16.h"

namespace {

// A lock file held with flock excludes other processes. flock does not exclude threads that
// share one descriptor, so a process-local mutex does that; the owner and depth make the lock
// recursive for its owning thread, as a Windows mutex is.
struct lock_file_mutex_t {
    unique_fd_t fd;
    std::mutex threads;
    std::atomic<std::thread::id> owner{};
    unsigned depth = 0;
};

lock_file_mutex_t* lock_file_of(named_mutex_t* mutex)
{
    return static_cast<lock_file_mutex_t*>(mutex->handle);
}

// "vlk-<uid>-<name>.lock" in `folder`, with every byte outside [A-Za-z0-9._-] written as %XX
// so that a name like "Global\\X" stays one file name.
std::string lock_file_path(const std::string& folder, const char16_t* name)
{
    std::string path = folder + "/vlk-" + std::to_string(::getuid()) + "-";
    for (unsigned char c : utf16_to_utf8(name)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-') {
            path += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", c);
            path += hex;
        }
    }
    return path + ".lock";
}

int open_lock_file(const std::string& folder, const char16_t* name)
{
    return ::open(lock_file_path(folder, name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

[[noreturn]] void fail_at(const char* source_file, int source_line, const char* what, int error)
{
    console_error("[file:'%s',line:%d] %s failed: %s", source_file, source_line, what,
                  system_error_text(static_cast<unsigned long>(error)));
    std::exit(-1);
}

} // namespace

bool named_mutex_create(named_mutex_t* mutex, const char16_t* name)
{
    // The user's runtime folder when there is one that takes the file, else /tmp.
    unique_fd_t fd;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        fd.reset(open_lock_file(runtime, name));
    if (!fd)
        fd.reset(open_lock_file("/tmp", name));
    if (!fd) {
        console_error("error on mutex creating: %s", system_error_text(static_cast<unsigned long>(errno)));
        return false;
    }
    auto* lock_file = new lock_file_mutex_t;
    lock_file->fd = std::move(fd);
    mutex->handle = lock_file;
    return true;
}

void named_mutex_lock_impl(const char* source_file, int source_line, named_mutex_t* mutex)
{
    lock_file_mutex_t* lock_file = lock_file_of(mutex);
    if (lock_file == nullptr)
        return;
    const std::thread::id self = std::this_thread::get_id();
    if (lock_file->owner.load() == self) {
        ++lock_file->depth;
        return;
    }
    lock_file->threads.lock();
    int rc;
    do {
        rc = ::flock(lock_file->fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        fail_at(source_file, source_line, "lock", errno);
    lock_file->owner.store(self);
    lock_file->depth = 1;
}

void named_mutex_unlock_impl(const char* source_file, int source_line, named_mutex_t* mutex)
{
    lock_file_mutex_t* lock_file = lock_file_of(mutex);
    if (lock_file == nullptr)
        return;
    if (lock_file->owner.load() != std::this_thread::get_id())
        fail_at(source_file, source_line, "unlock", EPERM);
    if (--lock_file->depth > 0)
        return;
    lock_file->owner.store(std::thread::id{});
    if (::flock(lock_file->fd.get(), LOCK_UN) != 0)
        fail_at(source_file, source_line, "unlock", errno);
    lock_file->threads.unlock();
}

bool named_mutex_destroy(named_mutex_t* mutex)
{
    lock_file_mutex_t* lock_file = lock_file_of(mutex);
    if (lock_file == nullptr)
        return true;
    // Linux releases the descriptor even when close reports an error, so the handle is
    // never kept for a retry that could close someone else's descriptor.
    const bool closed = ::close(lock_file->fd.release()) == 0;
    if (!closed)
        console_error("error on mutex destroying: %s", system_error_text(static_cast<unsigned long>(errno)));
    delete lock_file;
    mutex->handle = nullptr;
    return closed;
}
