#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vlkcommon/file_utf8.h"

// Linux paths are bytes, so the UTF-8 path is used as it is.

namespace {

int not_regular_error(mode_t mode)
{
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

}  // namespace

int stat_utf8(const char* path, stat_utf8_t* st)
{
    struct stat buf {};
    if (::stat(path, &buf) != 0)
        return -1;
    st->size = static_cast<int64_t>(buf.st_size);
    st->mtime = static_cast<int64_t>(buf.st_mtime);
    st->atime = static_cast<int64_t>(buf.st_atime);
    st->ctime = static_cast<int64_t>(buf.st_ctime);
    st->is_dir = S_ISDIR(buf.st_mode);
    st->is_regular = S_ISREG(buf.st_mode);
    return 0;
}

int open_utf8(const char* path)
{
    // Opening a device can have effects of its own, so what is no regular file is not opened.
    struct stat before {};
    if (::stat(path, &before) != 0)
        return -1;
    if (!S_ISREG(before.st_mode)) {
        errno = not_regular_error(before.st_mode);
        return -1;
    }
    // Non-blocking, so that a FIFO put in its place meanwhile cannot hold the thread in open;
    // the descriptor then says what was opened. Close-on-exec: commands the agent runs must
    // not inherit it.
    unique_file_t fd;
    do {
        fd.reset(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    } while (!fd && errno == EINTR);
    if (!fd)
        return -1;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return -1;
    if (!S_ISREG(opened.st_mode)) {
        fd.reset();
        errno = not_regular_error(opened.st_mode);
        return -1;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1)
        return -1;
    return fd.release();
}

int open_utf8_sequential(const char* path)
{
    const int fd = open_utf8(path);
    // Only advice: a file system that takes none is read all the same.
    if (fd >= 0)
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

int64_t seek_utf8_fd(int fd, int64_t offset, int whence)
{
    static_assert(sizeof(off_t) == 8, "64-bit file positions");
    return static_cast<int64_t>(::lseek(fd, static_cast<off_t>(offset), whence));
}

long long read_utf8_fd(int fd, void* buf, size_t n)
{
    ssize_t got;
    do {
        got = ::read(fd, buf, n);
    } while (got < 0 && errno == EINTR);
    return static_cast<long long>(got);
}

int close_utf8_fd(int fd)
{
    return ::close(fd);
}
