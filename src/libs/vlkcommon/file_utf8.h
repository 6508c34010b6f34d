#pragma once

#include <cstddef>
#include <cstdint>

// Files named by UTF-8 paths, read through C runtime descriptors with 64-bit positions.
// Portable callers use these wrappers only, never _lseeki64/_read/read themselves.

struct stat_utf8_t {
    int64_t size;   // bytes
    int64_t mtime;  // modification time, seconds since the epoch
    bool is_dir;
    bool is_regular;
};

// 0, or -1 with errno set.
int stat_utf8(const char* path, stat_utf8_t* st);

// A descriptor opened read-only in binary mode, or -1 with errno set. flags are the C
// runtime's open flags (O_RDONLY, on Windows also O_BINARY); asking to write or create gives
// -1 with EINVAL. On Windows the file stays shared for reading, writing and deleting, so an
// application can rotate or delete its log while the agent reads it.
int open_utf8(const char* path, int flags);

// lseek with 64-bit offsets: the new position, or -1 with errno set.
int64_t seek_utf8_fd(int fd, int64_t offset, int whence);

// Bytes read (0 at end of file), or -1 with errno set.
long long read_utf8_fd(int fd, void* buf, size_t n);

// 0, or -1 with errno set.
int close_utf8_fd(int fd);
