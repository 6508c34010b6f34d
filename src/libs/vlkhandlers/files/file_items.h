#pragma once

#include <cstddef>

#include "vlkitems/item_result.h"

// The vfs.file items: one file named by a UTF-8 path. The reading ones open only regular files
// (a FIFO, a device, a pipe or a directory fails at once instead of blocking or reading
// without end) and give up when more than Timeout seconds have passed.

constexpr size_t FILE_PATH_PARAM_SIZE = 2048;
constexpr size_t FILE_REGEXP_PARAM_SIZE = 2048;
constexpr size_t FILE_ENCODING_PARAM_SIZE = 32;
constexpr size_t FILE_TIME_MODE_PARAM_SIZE = 8;
// vfs.file.contents reads files of at most this many bytes.
constexpr long long FILE_CONTENTS_MAX = 65536;
// The most one line piece holds: a longer line is searched and converted in pieces this long.
constexpr size_t FILE_LINE_SIZE = 65536;
// The line items read the clock for their Timeout at the first line and then once per this
// many bytes of lines.
constexpr size_t FILE_DEADLINE_BYTES = 4096;
// Reads of vfs.file.md5sum and vfs.file.cksum, into a buffer aligned to FILE_READ_ALIGNMENT:
// large enough that the calls cost little beside copying the data.
constexpr size_t FILE_BLOCK_SIZE = size_t{256} << 10;
constexpr size_t FILE_READ_ALIGNMENT = 4096;

int vfs_file_size_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int vfs_file_time_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int vfs_file_exists_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int vfs_file_contents_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int vfs_file_regexp_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int vfs_file_regmatch_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int vfs_file_md5sum_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int vfs_file_cksum_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
