#include <windows.h>

#include <string>
#include <vector>

#include "vlkcommon/win32/long_path.h"
#include "vlkcommon/win32/wide.h"
#include "vlkhandlers/fs/fs_items.h"

namespace {

// Room for a file system name, terminator included.
constexpr DWORD FS_TYPE_BUFFER_CHARS = MAX_PATH + 1;

} // namespace

// The free bytes are those available to the caller, so that a disk quota of the agent's account
// is honoured; the volume's total free bytes are not asked for.
bool read_fs_space(const char* path, fs_space_t* space)
{
    // A folder in the long form is named with its trailing backslash, as a share must be.
    std::wstring folder = to_wide_path(path);
    if (folder.starts_with(L"\\\\?\\") && !folder.ends_with(L'\\'))
        folder += L'\\';
    ULARGE_INTEGER free_to_caller, total;
    if (!GetDiskFreeSpaceExW(folder.c_str(), &free_to_caller, &total, nullptr))
        return false;
    space->total = total.QuadPart;
    space->free = free_to_caller.QuadPart;
    return true;
}

bool read_fs_list(std::vector<fs_entry_t>* list)
{
    const DWORD needed = GetLogicalDriveStringsW(0, nullptr);
    if (needed == 0)
        return false;
    std::vector<wchar_t> drives(needed + 1, L'\0');
    if (GetLogicalDriveStringsW(needed, drives.data()) == 0)
        return false;

    // An empty removable or optical drive must not raise the "insert a disk" box.
    DWORD old_mode = 0;
    const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_mode) != 0;
    for (const wchar_t* drive = drives.data(); *drive != L'\0'; drive += wcslen(drive) + 1) {
        fs_entry_t entry{from_wide(drive), std::nullopt};
        wchar_t type[FS_TYPE_BUFFER_CHARS];
        if (GetVolumeInformationW(drive, nullptr, 0, nullptr, nullptr, nullptr, type, FS_TYPE_BUFFER_CHARS))
            entry.type = from_wide(type);
        list->push_back(std::move(entry));
    }
    if (mode_set)
        SetThreadErrorMode(old_mode, nullptr);
    return true;
}
