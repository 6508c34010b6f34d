#include "vlkcommon/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "charset_files.h"
#include "vlkcommon/charset.h"
#include "vlkcommon/file_utf8.h"

namespace {

using namespace std::string_literals;

// The pieces a fresh read of line_size bytes at each line start gives: walk whole units from
// the start of the window; LF ends the line after it, CR too, taking an LF right after it
// when that is still in the window; without a line end the window's whole units are the line.
std::vector<std::string> reference_pieces(const std::string& content, size_t line_size, const char* encoding)
{
    const line_end_units_t units = line_end_units_of(encoding);
    const size_t w = units.width;
    const auto is_unit = [&](size_t at, const unsigned char* unit) {
        return std::memcmp(content.data() + at, unit, w) == 0;
    };
    std::vector<std::string> pieces;
    size_t pos = 0;
    for (;;) {
        const size_t window = std::min(line_size, content.size() - pos);
        const size_t whole = window / w * w;
        size_t count = whole;
        for (size_t i = 0; i < whole; i += w) {
            if (is_unit(pos + i, units.lf)) {
                count = i + w;
                break;
            }
            if (is_unit(pos + i, units.cr)) {
                count = i + w;
                if (count < whole && is_unit(pos + count, units.lf))
                    count += w;
                break;
            }
        }
        if (count == 0)
            return pieces;
        pieces.push_back(content.substr(pos, count));
        pos += count;
    }
}

std::vector<std::string> reader_pieces(const std::string& path, size_t line_size, size_t read_size,
                                       const char* encoding)
{
    std::vector<std::string> pieces;
    unique_file_t fd(open_utf8(path.c_str()));
    EXPECT_TRUE(fd) << path;
    if (!fd)
        return pieces;
    line_reader_t reader;
    line_reader_init(&reader, fd.get(), encoding, line_size, read_size);
    for (;;) {
        const char* line = nullptr;
        const long long n = line_reader_next(&reader, &line);
        EXPECT_GE(n, 0);
        if (n <= 0)
            return pieces;
        pieces.emplace_back(line, static_cast<size_t>(n));
    }
}

std::vector<std::string> read_line_pieces(const std::string& path, size_t line_size, const char* encoding)
{
    std::vector<std::string> pieces;
    unique_file_t fd(open_utf8(path.c_str()));
    std::vector<char> buf(line_size);
    for (;;) {
        const long long n = read_line_encoded(fd.get(), buf.data(), buf.size(), encoding);
        if (n <= 0)
            return pieces;
        pieces.emplace_back(buf.data(), static_cast<size_t>(n));
    }
}

struct encoding_case_t {
    const char* name;
    size_t width;
    std::string lf;
    std::string cr;
};

const encoding_case_t ENCODINGS[] = {
    {"", 1, "\n", "\r"},
    {"UTF-16", 2, "\n\0"s, "\r\0"s},
    {"UTF-16BE", 2, "\0\n"s, "\0\r"s},
    {"UTF-32", 4, "\n\0\0\0"s, "\r\0\0\0"s},
    {"UTF-32BE", 4, "\0\0\0\n"s, "\0\0\0\r"s},
};

// The unit of an ASCII character: the character in the low byte, zeros in the others.
std::string unit_of(char c, const encoding_case_t& enc)
{
    std::string unit(enc.width, '\0');
    unit[enc.lf[0] == 0 ? enc.width - 1 : 0] = c;
    return unit;
}

// Units of text, CR, LF and CR LF in random runs, sometimes with a stray byte at the end, so
// that line ends fall on every offset of the windows and reads.
std::string random_content(const encoding_case_t& enc, std::mt19937* random, size_t units)
{
    const std::string text = unit_of('a', enc);
    const std::string cr_lf = enc.cr + enc.lf;
    std::string content;
    for (size_t k = 0; k < units; k++) {
        const unsigned pick = (*random)() % 10;
        content += pick < 6 ? text : pick < 8 ? enc.lf : pick < 9 ? enc.cr : cr_lf;
        if ((*random)() % 7 == 0)
            content += std::string((*random)() % 9, 'a');  // a long line now and then
    }
    if ((*random)() % 3 == 0)
        content += "z";  // less than a unit left at the end for the wide encodings
    return content;
}

using LineReader = CharsetFiles;

TEST_F(LineReader, SplitsAsAFreshReadAtEachLineWouldForEveryBufferSize)
{
    std::mt19937 random(20270102);
    int serial = 0;
    for (const auto& enc : ENCODINGS) {
        for (int round = 0; round < 40; round++) {
            const std::string content = random_content(enc, &random, 60);
            const std::string path = write_file(std::to_string(++serial) + ".txt", content);
            for (size_t line_size : {1, 2, 3, 4, 5, 7, 8, 12, 16, 64}) {
                const std::vector<std::string> expected = reference_pieces(content, line_size, enc.name);
                ASSERT_EQ(read_line_pieces(path, line_size, enc.name), expected)
                    << "'" << enc.name << "' line size " << line_size << " round " << round;
                for (size_t read_size : {1, 2, 3, 5, 16, 1024}) {
                    ASSERT_EQ(reader_pieces(path, line_size, read_size, enc.name), expected)
                        << "'" << enc.name << "' line size " << line_size << " read size " << read_size
                        << " round " << round;
                }
            }
        }
    }
}

TEST_F(LineReader, LinesAcrossTheReadsOfAFileOfSeveralBuffers)
{
    // The sizes the file items use: lines of every length up to beyond a 64 KiB window, a CR
    // that is the last unit of a window (its LF then is a piece of its own), over more than
    // a megabyte, so that lines straddle every refill of the 256 KiB reads.
    for (const auto& enc : ENCODINGS) {
        const std::string x = unit_of('x', enc);
        const std::string cr_lf = enc.cr + enc.lf;
        std::string content;
        size_t length = 1;
        for (int k = 0; content.size() < (size_t{5} << 18); k++) {
            for (size_t u = 0; u < length; u++)
                content += x;
            content += k % 3 == 0 ? cr_lf : k % 3 == 1 ? enc.lf : enc.cr;
            length = length * 7 % 40009 + 1;
            if (k % 50 == 0) {
                content += std::string(65536 - enc.width, 'y').substr(0, (65536 / enc.width - 1) * enc.width);
                content += cr_lf;
            }
        }
        const std::string path = write_file(std::string("big") + enc.name, content);
        const std::vector<std::string> expected = reference_pieces(content, 65536, enc.name);
        EXPECT_EQ(reader_pieces(path, 65536, 0, enc.name), expected) << "'" << enc.name << "'";
        const size_t lone_lf = static_cast<size_t>(std::count(expected.begin(), expected.end(), enc.lf));
        EXPECT_GT(lone_lf, 0u) << "no CR ended a window in '" << enc.name << "'";
    }
}

TEST_F(LineReader, ReadErrorIsMinusOne)
{
    const std::string path = write_file("a", "a\nb\n");
    const int fd = open_utf8(path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(close_utf8_fd(fd), 0);
    line_reader_t reader;
    line_reader_init(&reader, fd, "", 64);
    const char* line = nullptr;
    EXPECT_EQ(line_reader_next(&reader, &line), -1);
}

}  // namespace
