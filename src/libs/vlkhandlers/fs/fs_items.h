#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vlkitems/item_result.h"

// vfs.fs.size[fs,<mode>] and vfs.fs.discovery. The parameters, modes and the discovery
// document are worked out here for both targets; the platform reads the volume figures and the
// list of file systems at request time.

// A volume or folder path of at most 2047 bytes (a folder deep in a tree may be longer than
// Windows' classic 259 characters); a mode longer than 19 characters counts as missing.
constexpr size_t FS_PATH_PARAM_SIZE = 2048;
constexpr size_t FS_MODE_PARAM_SIZE = 20;
// The type reported for a file system whose type cannot be read (an empty optical drive).
constexpr const char* FS_TYPE_UNKNOWN = "UNKNOWN";

int vfs_fs_size_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int vfs_fs_discovery_handler(const char* key, const char* params, unsigned flags, item_result_t* result);

// Size of a volume in bytes; free is what the agent's own account may still use.
struct fs_space_t {
    uint64_t total = 0;
    uint64_t free = 0;
};

// One file system as the platform lists it: a drive string ("C:\") or a mount point, and its
// type when it can be read.
struct fs_entry_t {
    std::string name;
    std::optional<std::string> type;
};

// Platform: false when the volume cannot be read or the list cannot be had.
bool read_fs_space(const char* path, fs_space_t* space);
bool read_fs_list(std::vector<fs_entry_t>* list);

// The value of one mode; HANDLER_FAIL for an unknown mode.
int fs_size_value(const char* mode, const fs_space_t& space, item_result_t* result);

// {"data":[{"{#FSNAME}":...,"{#FSTYPE}":...},...]} in the builder's layout. A drive root
// "X:\" (an upper-case letter) is named "X:".
std::string fs_discovery_json(const std::vector<fs_entry_t>& list);
