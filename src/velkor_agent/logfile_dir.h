#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What rotated-log reading needs from the platform: where a path splits into directory and
// file name, the names in a directory, and what tells one file from another.

// The separator of path components: a backslash on Windows, '/' on Linux.
char logfile_path_delimiter();

// Every entry name of directory (given with its trailing separator), "." and ".." included.
// FAIL with errno set when the listing cannot start; a failure to close the listing is
// logged as a warning and does not change the result.
int list_directory_names(const char* directory, std::vector<std::string>* names);

// A file as rotation cannot disguise it: the same file keeps its identity under a new name.
struct file_identity_t {
    uint64_t device = 0;    // device number; the volume serial number on Windows
    uint64_t index = 0;     // inode number; the file index on Windows
    int64_t mtime_ns = 0;   // modification time in nanoseconds since 1970
    uint64_t size = 0;
};

// The identity of the file at path. FAIL with errno set (ENOENT when it is gone).
int file_identity(const char* path, file_identity_t* id);
// The identity of an open file (a descriptor of open_utf8 that opened path).
int fd_identity(int fd, const char* path, file_identity_t* id);
