#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>

#include "vlkcommon/file_utf8.h"
#include "vlkcommon/utf16.h"
#include "vlkcommon/win32/long_path.h"

namespace {

// A name of `n` characters.
std::u16string name(size_t n, char16_t c = u'd')
{
    return std::u16string(n, c);
}

// The parts joined. Appended one by one: GCC 12 warns falsely (-Wrestrict) about chains of "+".
std::u16string cat(std::initializer_list<std::u16string_view> parts)
{
    std::u16string out;
    for (std::u16string_view part : parts)
        out.append(part);
    return out;
}

TEST(LongPath, FormsOfLongAndShortPaths)
{
    const std::u16string deep = cat({name(150), u"\\", name(150, u'e')});  // 301 characters
    const std::u16string forward = cat({name(150), u"/", name(150, u'e')});
    const struct {
        std::u16string path;
        std::u16string expected;
    } cases[] = {
        // Short paths are left to Windows, which resolves them itself.
        {u"C:\\a\\..\\b/c", u"C:\\a\\..\\b/c"},
        {u"", u""},
        {cat({u"C:\\", name(256)}), cat({u"C:\\", name(256)})},  // 259 characters
        {cat({u"C:\\", name(257)}), cat({u"\\\\?\\C:\\", name(257)})},  // 260
        // "/" becomes "\", repeated separators merge, "." and ".." are resolved.
        {cat({u"c:/", forward}), cat({u"\\\\?\\c:\\", deep})},
        {cat({u"C:\\x\\.\\y\\..\\\\", deep}), cat({u"\\\\?\\C:\\x\\", deep})},
        {cat({u"C:\\..\\..\\", deep, u"\\."}), cat({u"\\\\?\\C:\\", deep})},
        {cat({u"C:\\", deep, u"\\"}), cat({u"\\\\?\\C:\\", deep, u"\\"})},
        {cat({u"C:\\", name(300), u"\\.."}), u"\\\\?\\C:\\"},
        // A network path keeps its server and share; ".." stops at the share.
        {cat({u"\\\\server\\share\\", deep}), cat({u"\\\\?\\UNC\\server\\share\\", deep})},
        {cat({u"//server/share/../", forward}), cat({u"\\\\?\\UNC\\server\\share\\", deep})},
        {cat({u"\\\\server\\share\\x\\..\\", deep}), cat({u"\\\\?\\UNC\\server\\share\\", deep})},
        // Paths Windows takes as they stand, and paths that are not absolute, stay as they are.
        {cat({u"\\\\?\\C:\\x\\..\\", deep}), cat({u"\\\\?\\C:\\x\\..\\", deep})},
        {cat({u"\\\\.\\pipe\\", deep}), cat({u"\\\\.\\pipe\\", deep})},
        {cat({u"\\\\", name(300)}), cat({u"\\\\", name(300)})},
        {cat({u"relative\\", deep}), cat({u"relative\\", deep})},
        {cat({u"\\", deep}), cat({u"\\", deep})},
        {cat({u"C:", deep}), cat({u"C:", deep})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.path.c_str()).substr(0, 40));
        EXPECT_EQ(utf16_to_utf8(long_path_form(c.path).c_str()), utf16_to_utf8(c.expected.c_str()));
    }
}

TEST(LongPath, TheLongestPathWindowsOpens)
{
    // "\\?\C:" and then components of 255 characters up to 32,767 characters in all.
    std::u16string path = u"C:";
    while (path.size() + 4 + 256 <= LONG_PATH_LIMIT) {
        path += u'\\';
        path += name(255);
    }
    path += u'\\';
    path += name(LONG_PATH_LIMIT - 4 - path.size(), u'f');
    const std::u16string longest = long_path_form(path);
    EXPECT_EQ(longest.size(), LONG_PATH_LIMIT);
    EXPECT_EQ(longest, cat({u"\\\\?\\", path}));
    EXPECT_EQ(to_wide_path(utf16_to_utf8(path.c_str())).size(), LONG_PATH_LIMIT);
}

// Made here through the long form; read through the agent's own file calls with a path that
// needs every rewrite: "/" separators, "." and "..". Windows would refuse the rewritten path
// had the dots been left in it.
TEST(LongPath, FilesDeepInATreeAreStattedAndOpened)
{
    wchar_t cwd[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
    const std::string base = utf16_to_utf8(reinterpret_cast<const char16_t*>(cwd)) + "\\long_path_test";
    std::string folder = base;
    std::wstring wide = L"\\\\?\\" + std::wstring(cwd) + L"\\long_path_test";
    CreateDirectoryW(wide.c_str(), nullptr);
    for (int i = 0; i < 3; i++) {
        folder += "\\" + std::string(120, static_cast<char>('a' + i));
        wide += L"\\" + std::wstring(120, static_cast<wchar_t>(L'a' + i));
        CreateDirectoryW(wide.c_str(), nullptr);
    }
    const std::wstring file = wide + L"\\data.txt";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "12345", 5, &written, nullptr));
    CloseHandle(h);

    // The first separator inside the tree as "/", a "." and an "x\.." before the file name.
    std::string odd = folder;
    odd[base.size()] = '/';
    odd += "\\.\\x\\../data.txt";
    ASSERT_GT(odd.size(), CLASSIC_PATH_LIMIT);
    stat_utf8_t st{};
    ASSERT_EQ(stat_utf8(odd.c_str(), &st), 0);
    EXPECT_EQ(st.size, 5);
    EXPECT_TRUE(st.is_regular);
    EXPECT_GT(st.mtime, 1600000000);
    ASSERT_EQ(stat_utf8((folder + "\\").c_str(), &st), 0);
    EXPECT_TRUE(st.is_dir);
    EXPECT_NE(stat_utf8((folder + "\\missing").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);

    unique_file_t fd(open_utf8(odd.c_str()));
    ASSERT_TRUE(fd);
    char buf[8] = {};
    EXPECT_EQ(read_utf8_fd(fd.get(), buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "12345");
    fd.reset();

    DeleteFileW(file.c_str());
    for (int i = 0; i < 4; i++) {
        RemoveDirectoryW(wide.c_str());
        wide.resize(wide.rfind(L'\\'));
    }
}

}  // namespace
