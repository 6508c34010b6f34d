#include <mntent.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <memory>

#include "vlkcommon/unique_handle.h"
#include "vlkhandlers/fs/fs_items.h"

namespace {

constexpr const char* MOUNTS_PATH = "/proc/self/mounts";
// getmntent_r's room for one line of the mount table.
constexpr size_t MOUNT_LINE_SIZE = 4096;

struct mount_table_traits {
    using value_type = FILE*;
    static value_type empty() { return nullptr; }
    static bool is_valid(value_type v) { return v != nullptr; }
    static void close(value_type v) { endmntent(v); }
};

} // namespace

// The blocks available to unprivileged users (f_bavail) are the free space: the agent does
// not run as root, and the blocks reserved for root are not its to use.
bool read_fs_space(const char* path, fs_space_t* space)
{
    struct statvfs st;
    if (statvfs(path, &st) != 0)
        return false;
    space->total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    space->free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}

// Every mount of the mount table, in its order: the mount point and the file system type.
bool read_fs_list(std::vector<fs_entry_t>* list)
{
    unique_handle_t<mount_table_traits> table(setmntent(MOUNTS_PATH, "r"));
    if (!table)
        return false;
    struct mntent entry;
    auto line = std::make_unique<char[]>(MOUNT_LINE_SIZE);
    while (getmntent_r(table.get(), &entry, line.get(), MOUNT_LINE_SIZE) != nullptr)
        list->push_back({entry.mnt_dir, std::string(entry.mnt_type)});
    return true;
}
