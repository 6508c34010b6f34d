#include <windows.h>
#include <io.h>
#include <winternl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velkor_agent/logfile_dir.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/unique_handle.h"
#include "vlkcommon/win32/long_path.h"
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
    const std::wstring pattern = to_wide_path(std::string(directory) + "*");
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

// Volume serial numbers by directory. Asking for a volume's serial number costs a few
// hundred microseconds under Wine (more than everything else one line takes), and the files
// of a directory all live on the directory's volume, so each directory asks once.
struct volume_cache_t {
    std::mutex lock;
    std::vector<std::pair<std::string, DWORD>> serials;
};
constexpr size_t VOLUME_CACHE_SIZE = 64;

std::string directory_of(const char* path)
{
    const char* cut = std::strrchr(path, '\\');
    return cut == nullptr ? std::string() : std::string(path, static_cast<size_t>(cut - path));
}

bool volume_serial(HANDLE file, const char* path, DWORD* serial)
{
    static volume_cache_t cache;
    const std::string directory = directory_of(path);
    {
        const std::lock_guard<std::mutex> held(cache.lock);
        for (const auto& [name, known] : cache.serials) {
            if (name == directory) {
                *serial = known;
                return true;
            }
        }
    }
    if (!GetVolumeInformationByHandleW(file, nullptr, 0, serial, nullptr, nullptr, nullptr, 0))
        return false;
    const std::lock_guard<std::mutex> held(cache.lock);
    if (cache.serials.size() >= VOLUME_CACHE_SIZE)
        cache.serials.clear();
    cache.serials.emplace_back(directory, *serial);
    return true;
}

int handle_identity(HANDLE file, const char* path, file_identity_t* id)
{
    // The file index, write time and size each by their own query: GetFileInformationByHandle
    // asks for the volume serial number too, on every call.
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    FILE_INTERNAL_INFORMATION internal;
    IO_STATUS_BLOCK status;
    DWORD serial = 0;
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic)) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof(standard)) ||
        NtQueryInformationFile(file, &status, &internal, sizeof(internal), FileInternalInformation) < 0 ||
        !volume_serial(file, path, &serial)) {
        errno = EACCES;
        return FAIL;
    }
    // FILETIME counts 100 ns from 1601.
    constexpr int64_t EPOCH_1601_TO_1970 = 116444736000000000LL;
    id->device = serial;
    id->index = static_cast<uint64_t>(internal.IndexNumber.QuadPart);
    id->mtime_ns = (basic.LastWriteTime.QuadPart - EPOCH_1601_TO_1970) * 100;
    id->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
    return SUCCEED;
}

}  // namespace

int file_identity(const char* path, file_identity_t* id)
{
    // Attributes only, shared every way: a writer or a rotation is never held up by it.
    const unique_kernel_handle_t file(CreateFileW(to_wide_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
        return FAIL;
    }
    return handle_identity(file.get(), path, id);
}

int fd_identity(int fd, const char* path, file_identity_t* id)
{
    const intptr_t handle = _get_osfhandle(fd);
    if (handle == -1) {
        errno = EBADF;
        return FAIL;
    }
    return handle_identity(reinterpret_cast<HANDLE>(handle), path, id);
}
