#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../charset_files.h"
#include "vlkcommon/charset.h"
#include "vlkcommon/file_utf8.h"

namespace {

using namespace std::string_literals;

// Each code page listed as converted must really convert here; the rest are copied unchanged.
TEST(CharsetPosix, ConvertedCodePagesMatchIconv)
{
    int converted_rows = 0;
    for (const auto& row : encoding_table()) {
        if (row.name == nullptr)
            continue;
        const unsigned cp = row.code_page;
        const std::string sample = cp == 1200 ? "A\0"s : cp == 1201 ? "\0A"s : cp == 12000 ? "A\0\0\0"s
                                   : cp == 12001                    ? "\0\0\0A"s
                                                                    : "A"s;
        char* out = convert_to_utf8(sample.data(), sample.size(), row.name);
        if (code_page_converts(cp)) {
            converted_rows++;
            EXPECT_STRNE(out, "") << row.name << " " << cp;
        } else {
            EXPECT_EQ(std::string(out), std::string(sample.c_str())) << row.name << " " << cp;
        }
        std::free(out);
    }
    EXPECT_GE(converted_rows, 80);
    EXPECT_FALSE(code_page_converts(20838));  // IBM-THAI: no iconv counterpart here
}

TEST(CharsetPosix, KoiAndIsoPages)
{
    struct {
        std::string bytes;
        const char* encoding;
        std::string utf8;
    } const cases[] = {
        {"\xf0\xd2\xc9", "KOI8-R", "\xd0\x9f\xd1\x80\xd0\xb8"},
        {"\xa4", "ISO-8859-15", "\xe2\x82\xac"},
        {"\x8f", "CP866", "\xd0\x9f"},
        {"\xc1", "IBM037", "A"},
    };
    for (const auto& c : cases) {
        char* out = convert_to_utf8(c.bytes.data(), c.bytes.size(), c.encoding);
        EXPECT_EQ(std::string(out), c.utf8) << c.encoding;
        std::free(out);
    }
}

using FilesPosix = CharsetFiles;

TEST_F(FilesPosix, ReadErrorIsMinusOne)
{
    // A directory opens on Linux but cannot be read.
    const int fd = open_utf8(utf8_path(dir_).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16];
    EXPECT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), -1);
    close_utf8_fd(fd);
    EXPECT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), -1);  // closed descriptor
}

TEST_F(FilesPosix, PositionsBeyondFourGigabytes)
{
    const std::string path = write_file("big.log", "");
    constexpr int64_t far = (int64_t{5} << 30) + 3;
    {
        const int wfd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(wfd, 0);
        ASSERT_EQ(::pwrite(wfd, "x\ny\n", 4, far), 4);  // sparse: costs no disk space
        ::close(wfd);
    }
    stat_utf8_t st{};
    ASSERT_EQ(stat_utf8(path.c_str(), &st), 0);
    EXPECT_EQ(st.size, far + 4);

    const int fd = open_utf8(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(seek_utf8_fd(fd, far, SEEK_SET), far);
    char buf[16];
    EXPECT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), 2);
    EXPECT_EQ(seek_utf8_fd(fd, 0, SEEK_CUR), far + 2);
    EXPECT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), 2);
    EXPECT_EQ(buf[0], 'y');
    close_utf8_fd(fd);
}

}  // namespace
