/*
 * Checks the text conversion and file reading where they rest on the POSIX system. Rows of the
 * encoding table go through convert_to_utf8, and the outcome must agree with what
 * code_page_converts says of the same page. The file tests write a file through the shared
 * fixture, open it with open_utf8, then seek and read lines on that descriptor before closing it.
 * Converted strings belong to the caller, who frees them with std::free.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
        // The letter A in the unit width of the page: two bytes for 1200 and 1201, four for 12000
        // and 12001, low byte first in 1200 and 12000. The s suffix keeps the zero bytes, which a
        // plain C string would cut off.
        const std::string sample = cp == 1200 ? "A\0"s : cp == 1201 ? "\0A"s : cp == 12000 ? "A\0\0\0"s
                                   : cp == 12001                    ? "\0\0\0A"s
                                                                    : "A"s;
        char* out = convert_to_utf8(sample.data(), sample.size(), row.name);
        if (code_page_converts(cp)) {
            converted_rows++;
            // Just non-empty, because byte 0x41 isn't the letter A in every page; in IBM037, for
            // one, A is 0xC1.
            EXPECT_STRNE(out, "") << row.name << " " << cp;
        } else {
            // Both sides are read as C strings and end at the first zero byte, so a copied wide
            // sample is compared up to there.
            EXPECT_EQ(std::string(out), std::string(sample.c_str())) << row.name << " " << cp;
        }
        std::free(out);
    }
    // Without a lower bound the loop would also pass if hardly any page were converted.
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
    const int fd = open_utf8(write_file("a.log", "a\n").c_str());
    ASSERT_GE(fd, 0);
    close_utf8_fd(fd);
    char buf[16];
    // The number in fd now refers to nothing, so the read must fail. No other file may be opened
    // in between, as it could be given the same number.
    EXPECT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), -1);  // closed descriptor
}

// Only regular files open, and a FIFO does not block the opener (this test would hang).
TEST_F(FilesPosix, WhatIsNoRegularFileIsRefused)
{
    const std::string fifo = utf8_path(dir_ / "fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        int error;
    } cases[] = {{fifo, EINVAL}, {"/dev/zero", EINVAL}, {"/dev/null", EINVAL}, {utf8_path(dir_), EISDIR}};
    for (const auto& c : cases) {
        // Cleared first, so that the value checked below comes from this open and not from an
        // earlier row.
        errno = 0;
        EXPECT_EQ(open_utf8(c.path.c_str()), -1) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
    // What it opens is a blocking descriptor as usual.
    const int fd = open_utf8(write_file("b.log", "b\n").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close_utf8_fd(fd);
}

TEST_F(FilesPosix, PositionsBeyondFourGigabytes)
{
    const std::string path = write_file("big.log", "");
    // 5 GiB + 3 = 5368709123, which doesn't fit in 32 bits; a position cut anywhere on the way
    // would show.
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

    const int fd = open_utf8(path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(seek_utf8_fd(fd, far, SEEK_SET), far);
    char buf[16];
    EXPECT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), 2);
    // The position must stand right after the two bytes of "x\n", even if the reader fetched more
    // than one line, because the next read continues from here.
    EXPECT_EQ(seek_utf8_fd(fd, 0, SEEK_CUR), far + 2);
    EXPECT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), 2);
    EXPECT_EQ(buf[0], 'y');
    close_utf8_fd(fd);
}

}  // namespace
