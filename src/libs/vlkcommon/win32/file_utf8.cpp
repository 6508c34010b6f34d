#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string>

#include "vlkcommon/file_utf8.h"
#include "vlkcommon/win32/long_path.h"
#include "vlkcommon/win32/wide.h"
#include "vlkcommon/win32/win_handles.h"

namespace {

int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

int open_file(const char* path, DWORD flags);
// Seconds since 1970 of a FILETIME (100 ns units since 1601).
int64_t unix_seconds(const FILETIME& time)
{
    constexpr int64_t EPOCH_1601_TO_1970 = 116444736000000000LL;
    constexpr int64_t UNITS_PER_SECOND = 10000000;
    const int64_t units = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    const int64_t since_1970 = units - EPOCH_1601_TO_1970;
    return since_1970 / UNITS_PER_SECOND - (since_1970 % UNITS_PER_SECOND < 0 ? 1 : 0);
}

// The C runtime's stat refuses a path with "?" in it, so a "\\?\" path (a long one, or one
// given that way) is asked for its attributes directly, with the same fields.
int stat_long_path(const std::wstring& wpath, stat_utf8_t* st)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data)) {
        errno = errno_of(GetLastError());
        return -1;
    }
    const bool is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    st->size = is_dir ? 0 : static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    st->mtime = unix_seconds(data.ftLastWriteTime);
    st->atime = unix_seconds(data.ftLastAccessTime);
    st->ctime = unix_seconds(data.ftCreationTime);
    st->is_dir = is_dir;
    st->is_regular = !is_dir && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    return 0;
}

}  // namespace

int stat_utf8(const char* path, stat_utf8_t* st)
{
    const std::wstring wpath = to_wide_path(path);
    if (wpath.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (wpath.starts_with(L"\\\\?\\"))
        return stat_long_path(wpath, st);
    struct _stat64 buf {};
    if (_wstat64(wpath.c_str(), &buf) != 0)
        return -1;
    st->size = static_cast<int64_t>(buf.st_size);
    st->mtime = static_cast<int64_t>(buf.st_mtime);
    st->atime = static_cast<int64_t>(buf.st_atime);
    st->ctime = static_cast<int64_t>(buf.st_ctime);
    st->is_dir = (buf.st_mode & _S_IFMT) == _S_IFDIR;
    st->is_regular = (buf.st_mode & _S_IFMT) == _S_IFREG;
    return 0;
}

int open_utf8(const char* path)
{
    return open_file(path, FILE_ATTRIBUTE_NORMAL);
}

int open_utf8_sequential(const char* path)
{
    return open_file(path, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
}

namespace {

int open_file(const char* path, DWORD flags)
{
    const std::wstring wpath = to_wide_path(path);
    if (wpath.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The C runtime's wide open cannot share deletion; without FILE_SHARE_DELETE an
    // application could not rename or delete its log while the agent reads it.
    unique_kernel_handle_t handle(CreateFileW(wpath.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, flags, nullptr));
    if (!handle) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(wpath.c_str());
        const bool is_dir = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        errno = is_dir ? EISDIR : errno_of(error);
        return -1;
    }
    // Only files on a disk: a console, NUL, a pipe or another device would block a reader or
    // hand out data without end.
    // The attributes alone: GetFileInformationByHandle also asks for the volume serial
    // number, which costs hundreds of microseconds under Wine on every open.
    FILE_BASIC_INFO info{};
    if (GetFileType(handle.get()) != FILE_TYPE_DISK ||
        GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &info, sizeof(info)) == 0) {
        errno = EINVAL;
        return -1;
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        errno = EMFILE;
        return -1;
    }
    handle.release();  // the descriptor owns it now
    return fd;
}

}  // namespace

int64_t seek_utf8_fd(int fd, int64_t offset, int whence)
{
    return static_cast<int64_t>(_lseeki64(fd, static_cast<__int64>(offset), whence));
}

long long read_utf8_fd(int fd, void* buf, size_t n)
{
    const unsigned count = n > static_cast<size_t>(INT_MAX) ? static_cast<unsigned>(INT_MAX) : static_cast<unsigned>(n);
    return static_cast<long long>(_read(fd, buf, count));
}

int close_utf8_fd(int fd)
{
    return _close(fd);
}
