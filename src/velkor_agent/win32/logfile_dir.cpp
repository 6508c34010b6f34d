#include <windows.h>
#include <io.h>

#include <cerrno>
#include <cstdint>

#include "velkor_agent/logfile_dir.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/unique_handle.h"
#include "vlkcommon/win32/win_handles.h"
#include "vlkcommon/win32/wide.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"

namespace {

// A listing of the C runtime's _wfindfirst64.
struct find_handle_traits {
    using value_type = intptr_t;
    static constexpr value_type empty() { return -1; }
    static bool is_valid(value_type v) { return v != -1; }
    static void close(value_type v) { _findclose(v); }
};

}  // namespace

char logfile_path_delimiter()
{
    return '\\';
}

int list_directory_names(const char* directory, std::vector<std::string>* names)
{
    const std::wstring pattern = to_wide(std::string(directory) + "*");
    _wfinddata64_t found;
    unique_handle_t<find_handle_traits> listing(_wfindfirst64(pattern.c_str(), &found));
    if (!listing) {
        // An empty directory still lists: "no more files" is not a failure to start.
        if (errno == ENOENT)
            return SUCCEED;
        return FAIL;
    }
    do {
        names->push_back(from_wide(found.name));
    } while (_wfindnext64(listing.get(), &found) == 0);
    if (_findclose(listing.release()) != 0)
        vlk_log(LOGLVL_WARNING, "cannot close the find directory handle: %s", errno_text(errno));
    return SUCCEED;
}

namespace {

int handle_identity(HANDLE file, file_identity_t* id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) {
        errno = EACCES;
        return FAIL;
    }
    // FILETIME counts 100 ns from 1601.
    constexpr int64_t EPOCH_1601_TO_1970 = 116444736000000000LL;
    const int64_t written = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                                 info.ftLastWriteTime.dwLowDateTime);
    id->device = info.dwVolumeSerialNumber;
    id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id->mtime_ns = (written - EPOCH_1601_TO_1970) * 100;
    id->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return SUCCEED;
}

}  // namespace

int file_identity(const char* path, file_identity_t* id)
{
    // Attributes only, shared every way: a writer or a rotation is never held up by it.
    const unique_kernel_handle_t file(CreateFileW(to_wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
        return FAIL;
    }
    return handle_identity(file.get(), id);
}

int fd_identity(int fd, file_identity_t* id)
{
    const intptr_t handle = _get_osfhandle(fd);
    if (handle == -1) {
        errno = EBADF;
        return FAIL;
    }
    return handle_identity(reinterpret_cast<HANDLE>(handle), id);
}
