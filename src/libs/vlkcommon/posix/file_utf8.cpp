#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vlkcommon/file_utf8.h"

// Linux paths are bytes, so the UTF-8 path is used as it is.

int stat_utf8(const char* path, stat_utf8_t* st)
{
    struct stat buf {};
    if (::stat(path, &buf) != 0)
        return -1;
    st->size = static_cast<int64_t>(buf.st_size);
    st->mtime = static_cast<int64_t>(buf.st_mtime);
    st->is_dir = S_ISDIR(buf.st_mode);
    st->is_regular = S_ISREG(buf.st_mode);
    return 0;
}

int open_utf8(const char* path, int flags)
{
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0) {
        errno = EINVAL;
        return -1;
    }
    // Close-on-exec: commands the agent runs must not inherit its log descriptors.
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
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
