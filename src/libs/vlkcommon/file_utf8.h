#pragma once

#include <cstddef>
#include <cstdint>

#include "vlkcommon/unique_handle.h"

// Files named by UTF-8 paths, read through C runtime descriptors with 64-bit positions.
// Portable callers use these wrappers only, never _lseeki64/_read/read themselves.

struct stat_utf8_t {
    int64_t size;   // bytes
    int64_t mtime;  // modification time, seconds since the epoch
    int64_t atime;  // last access
    int64_t ctime;  // status change; on Windows the C runtime gives the creation time
    bool is_dir;
    bool is_regular;
};

// 0, or -1 with errno set.
int stat_utf8(const char* path, stat_utf8_t* st);

// Opens an existing regular file for reading, in binary mode; nothing is ever created. What
// is no regular file is refused without blocking and without reading it: a directory with
// EISDIR, anything else (a FIFO, a device, a socket, a pipe) with EINVAL. On Windows the file
// stays shared for reading, writing and deleting, so an application can rotate or delete its
// log while the agent reads it. A descriptor, or -1 with errno set.
int open_utf8(const char* path);

// open_utf8 for a file read once from start to end: the system is told so (sequential-access
// advice on Linux, FILE_FLAG_SEQUENTIAL_SCAN on Windows) and reads further ahead.
int open_utf8_sequential(const char* path);

// lseek with 64-bit offsets: the new position, or -1 with errno set.
int64_t seek_utf8_fd(int fd, int64_t offset, int whence);

// Bytes read (0 at end of file), or -1 with errno set.
long long read_utf8_fd(int fd, void* buf, size_t n);

// 0, or -1 with errno set.
int close_utf8_fd(int fd);

struct file_utf8_traits {
    using value_type = int;
    static constexpr value_type empty() { return -1; }
    static bool is_valid(value_type v) { return v >= 0; }
    static void close(value_type v) { close_utf8_fd(v); }
};

// A descriptor from open_utf8, closed when it goes.
using unique_file_t = unique_handle_t<file_utf8_traits>;
