#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "../charset_files.h"
#include "vlkcommon/charset.h"
#include "vlkcommon/file_utf8.h"

namespace {

using FilesWin32 = CharsetFiles;

// An application must be able to rotate (rename) and delete its log while the agent reads it.
TEST_F(FilesWin32, OpenLogStaysRenamableAndDeletable)
{
    const std::string path = write_file("app.log", "first\nsecond\n");
    const std::wstring wpath = (dir_ / "app.log").wstring();
    const std::wstring rotated = (dir_ / "app.log.1").wstring();

    const int fd = open_utf8(path.c_str());
    ASSERT_GE(fd, 0);
    char buf[64];
    ASSERT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), 6);

    ASSERT_TRUE(MoveFileW(wpath.c_str(), rotated.c_str())) << GetLastError();
    // The writer goes on with a new file under the old name.
    write_file("app.log", "new\n");
    EXPECT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), 7);
    EXPECT_EQ(std::string(buf, 7), "second\n");

    EXPECT_TRUE(DeleteFileW(rotated.c_str())) << GetLastError();
    EXPECT_TRUE(DeleteFileW(wpath.c_str())) << GetLastError();
    EXPECT_EQ(close_utf8_fd(fd), 0);
}

// The same, by another process: cmd.exe renames and deletes the file the agent holds open.
TEST_F(FilesWin32, AnotherProcessRotatesAndDeletesTheOpenLog)
{
    const std::string path = write_file("other.log", "line\n");
    const int fd = open_utf8(path.c_str());
    ASSERT_GE(fd, 0);

    const std::wstring dir = dir_.wstring();
    std::wstring command = L"cmd.exe /C \"cd /D \"" + dir + L"\" && ren other.log other.log.1 && del other.log.1\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi))
        << GetLastError();
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(GetFileAttributesW((dir_ / "other.log").wstring().c_str()), INVALID_FILE_ATTRIBUTES);

    char buf[16];
    EXPECT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), 5);
    EXPECT_EQ(close_utf8_fd(fd), 0);
    // The deletion was accepted while open; the file goes when the last handle closes.
    EXPECT_EQ(GetFileAttributesW((dir_ / "other.log.1").wstring().c_str()), INVALID_FILE_ATTRIBUTES);
}

// Shows the check above has teeth: without delete sharing the rename is refused.
TEST_F(FilesWin32, WithoutDeleteSharingRenameFails)
{
    write_file("locked.log", "x\n");
    const std::wstring wpath = (dir_ / "locked.log").wstring();
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(MoveFileW(wpath.c_str(), (dir_ / "locked.log.1").wstring().c_str()));
    CloseHandle(h);
}

// Only files on a disk open: a device would hand out data without end, a pipe would block.
TEST_F(FilesWin32, WhatIsNoDiskFileIsRefused)
{
    const struct {
        std::string path;
        int error;
    } cases[] = {{"NUL", EINVAL}, {utf8_path(dir_), EISDIR}};
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(open_utf8(c.path.c_str()), -1) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
}

}  // namespace
