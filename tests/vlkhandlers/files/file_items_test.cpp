#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/item_context_edit.h"
#include "vlkcommon/result_codes.h"
#include "vlkhandlers/files/file_items.h"

// The limits of the parameters themselves: a whole key is at most 2047 bytes, so paths and
// patterns this long reach the handlers only when they are called directly.

namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path)
{
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

class FileItems : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("vlk_file_items_" + std::string(
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        fs::create_directories(dir_);
        saved_timeout_ = item_context().timeout;
    }

    void TearDown() override
    {
        edit_item_context([&](item_context_t& ctx) { ctx.timeout = saved_timeout_; });
        // Deepest first: the Windows C++ library cannot list folders whose path is this long.
        std::error_code ignored;
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            fs::remove(*it, ignored);
        fs::remove_all(dir_, ignored);
    }

    // A file holding `data` whose UTF-8 path is exactly `length` bytes long.
    std::string file_of_length(size_t length, const std::string& data)
    {
        fs::path path = dir_;
        while (utf8(path).size() + 1 + 201 < length) {
            path /= std::string(200, 'd');
            if (fs::create_directory(path))
                made_.push_back(path);
        }
        const size_t room = length - utf8(path).size() - 1;
        path /= std::string(room, 'f');
        std::ofstream(path, std::ios::binary) << data;
        made_.push_back(path);
        const std::string text = utf8(path);
        EXPECT_EQ(text.size(), length);
        return text;
    }

    fs::path dir_;
    std::vector<fs::path> made_;  // in the order made
    int saved_timeout_ = 3;
};

TEST_F(FileItems, PathParameterOf2047BytesIsTakenAnd2048IsNot)
{
    const std::string fits = file_of_length(FILE_PATH_PARAM_SIZE - 1, "abc");
    const std::string too_long = file_of_length(FILE_PATH_PARAM_SIZE, "abc");
    item_result_t result;
    ASSERT_EQ(vfs_file_exists_handler("k", fits.c_str(), 0, &result), HANDLER_OK);
    EXPECT_EQ(result.ui64, 1u);
    ASSERT_EQ(vfs_file_cksum_handler("k", fits.c_str(), 0, &result), HANDLER_OK);
    EXPECT_EQ(result.ui64, 1219131554u);
    // The file is there, but its name does not fit the parameter buffer.
    EXPECT_EQ(vfs_file_exists_handler("k", too_long.c_str(), 0, &result), HANDLER_FAIL);
    EXPECT_EQ(vfs_file_size_handler("k", too_long.c_str(), 0, &result), HANDLER_FAIL);
    EXPECT_EQ(vfs_file_md5sum_handler("k", too_long.c_str(), 0, &result), HANDLER_FAIL);
}

TEST_F(FileItems, RegexpOf2048BytesFailsAndLongEncodingCountsAsEmpty)
{
    const std::string file = utf8(dir_ / "lines");
    std::ofstream(file, std::ios::binary) << "abc\n";
    item_result_t result;
    const std::string fits = file + "," + std::string(FILE_REGEXP_PARAM_SIZE - 3, 'x') + "|b";
    ASSERT_EQ(vfs_file_regmatch_handler("k", fits.c_str(), 0, &result), HANDLER_OK);
    EXPECT_EQ(result.ui64, 1u);
    const std::string too_long = file + "," + std::string(FILE_REGEXP_PARAM_SIZE - 2, 'x') + "|b";
    EXPECT_EQ(vfs_file_regmatch_handler("k", too_long.c_str(), 0, &result), HANDLER_FAIL);
    EXPECT_EQ(vfs_file_regexp_handler("k", too_long.c_str(), 0, &result), HANDLER_FAIL);

    const std::string long_encoding = file + "," + std::string(FILE_ENCODING_PARAM_SIZE, 'U');
    item_result_t text;
    ASSERT_EQ(vfs_file_contents_handler("k", long_encoding.c_str(), 0, &text), HANDLER_OK);
    EXPECT_EQ(text.text, "abc");
}

TEST_F(FileItems, ReadingItemsGiveUpOnceTimeoutHasPassed)
{
    // With Timeout 0 any time spent is too much: every item that reads fails, the ones that
    // only look at the status do not.
    const std::string file = utf8(dir_ / "data");
    std::ofstream(file, std::ios::binary) << "abc\n";
    edit_item_context([&](item_context_t& ctx) { ctx.timeout = 0; });
    const std::string with_pattern = file + ",a";
    item_result_t result;
    EXPECT_EQ(vfs_file_contents_handler("k", file.c_str(), 0, &result), HANDLER_FAIL);
    EXPECT_EQ(vfs_file_regexp_handler("k", with_pattern.c_str(), 0, &result), HANDLER_FAIL);
    EXPECT_EQ(vfs_file_regmatch_handler("k", with_pattern.c_str(), 0, &result), HANDLER_FAIL);
    EXPECT_EQ(vfs_file_md5sum_handler("k", file.c_str(), 0, &result), HANDLER_FAIL);
    EXPECT_EQ(vfs_file_cksum_handler("k", file.c_str(), 0, &result), HANDLER_FAIL);
    EXPECT_EQ(vfs_file_size_handler("k", file.c_str(), 0, &result), HANDLER_OK);
    EXPECT_EQ(vfs_file_exists_handler("k", file.c_str(), 0, &result), HANDLER_OK);

    edit_item_context([&](item_context_t& ctx) { ctx.timeout = 3; });
    EXPECT_EQ(vfs_file_md5sum_handler("k", file.c_str(), 0, &result), HANDLER_OK);
}

TEST_F(FileItems, LinesPassedOverForLackingTheTextOfThePatternAreOnlyThoseThatCannotMatch)
{
    // A line is passed over unsearched only when it converts to itself: a NUL left out, or a
    // line converted from another code page, may make the text the pattern needs.
    struct {
        const char* what;
        std::string bytes;
        const char* pattern;
        const char* encoding;
        const char* first_match;
    } const cases[] = {
        {"NUL inside the text", std::string("none\nER\0ROR here\n", 17), "ERROR", "", "ERROR here"},
        {"NUL in UTF-8", std::string("ER\0ROR\n", 7), "ERROR", "UTF-8", "ERROR"},
        {"NUL copied unconverted", std::string("E\0R\0R\0O\0R\0\n\0", 12), "ERROR", "UTF-16LE", "ERROR"},
        {"from a code page", "\xcf\xf0\n\xc0\xc1\n", "\xd0\x90\xd0\x91", "WINDOWS-1251", "\xd0\x90\xd0\x91"},
        {"plain lines", "one\ntwo ERROR\nthree ERROR\n", "ERROR", "", "two ERROR"},
        {"no line holds it", "one\ntwo\n", "ERROR", "", nullptr},
    };
    int serial = 0;
    for (const auto& c : cases) {
        const std::string file = utf8(dir_ / std::to_string(++serial));
        std::ofstream(file, std::ios::binary) << c.bytes;
        const std::string params = file + "," + c.pattern + "," + c.encoding;
        item_result_t result;
        ASSERT_EQ(vfs_file_regexp_handler("k", params.c_str(), 0, &result), HANDLER_OK) << c.what;
        EXPECT_EQ(result.str, c.first_match != nullptr ? c.first_match : "EOF") << c.what;
        ASSERT_EQ(vfs_file_regmatch_handler("k", params.c_str(), 0, &result), HANDLER_OK) << c.what;
        EXPECT_EQ(result.ui64, c.first_match != nullptr ? 1u : 0u) << c.what;
    }
}

// ASCII text in an encoding whose units are `width` bytes, the character first (little
// endian) or last (big endian).
std::string encoded(const std::string& text, size_t width, bool big_endian)
{
    std::string out;
    for (const char c : text) {
        std::string unit(width, '\0');
        unit[big_endian ? width - 1 : 0] = c;
        out += unit;
    }
    return out;
}

TEST_F(FileItems, LinesAcrossReadBuffersInEachEncoding)
{
    // Over a megabyte of lines of many lengths, so that lines straddle the reader's refills
    // wherever they fall; then a line that fills a 64 KiB window up to a CR, whose LF then is
    // a line of its own, and a last line.
    struct {
        const char* encoding;
        size_t width;
        bool big_endian;
    } const cases[] = {
        {"", 1, false},
        {"UTF-16", 2, false},
        {"UTF-16BE", 2, true},  // split in units, but copied without its zero bytes
        {"UTF-32", 4, false},
        {"UTF-32BE", 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("encoding '") + c.encoding + "'");
        std::vector<std::string> lines;
        std::string content;
        for (size_t k = 0; content.size() < (size_t{5} << 18); k++) {
            char head[32];
            std::snprintf(head, sizeof head, "L%05zu ", k);
            lines.push_back(head + std::string(k * 37 % 3001, 'p'));
            content += encoded(lines.back() + (k % 2 == 0 ? "\r\n" : "\n"), c.width, c.big_endian);
        }
        content += encoded(std::string(65536 / c.width - 1, 'x') + "\r\n" + "the last line\n", c.width, c.big_endian);
        const std::string file = utf8(dir_ / (std::to_string(c.width) + (c.big_endian ? "be" : "le")));
        std::ofstream(file, std::ios::binary) << content;

        item_result_t result;
        for (size_t k = 0; k < lines.size(); k += lines.size() / 23) {
            char pattern[32];
            std::snprintf(pattern, sizeof pattern, "^L%05zu ", k);
            const std::string params = file + "," + pattern + "," + c.encoding;
            ASSERT_EQ(vfs_file_regexp_handler("k", params.c_str(), 0, &result), HANDLER_OK);
            const std::string expected = lines[k].find('p') == std::string::npos ? lines[k].substr(0, 6) : lines[k];
            EXPECT_EQ(result.str, expected) << "line " << k;
        }
        const std::string last = file + ",^the last line$," + c.encoding;
        ASSERT_EQ(vfs_file_regexp_handler("k", last.c_str(), 0, &result), HANDLER_OK);
        EXPECT_EQ(result.str, "the last line");
        // Only the LF that a full window left over is a line that starts with a line feed.
        const std::string lone_lf = file + ",^\n," + c.encoding;
        ASSERT_EQ(vfs_file_regmatch_handler("k", lone_lf.c_str(), 0, &result), HANDLER_OK);
        EXPECT_EQ(result.ui64, 1u);
        ASSERT_EQ(vfs_file_regexp_handler("k", lone_lf.c_str(), 0, &result), HANDLER_OK);
        EXPECT_EQ(result.str, "");
    }
}

TEST_F(FileItems, LinesWithoutTheTextArePassedOverManyAtATimeWithTheSameAnswers)
{
    // Lines lacking "ERROR" are passed over a buffer at a time: the text may straddle a refill
    // of the reader's buffer (the first read fills 320 KiB), be split by a NUL that is left out
    // before matching, or be cut by the 64 KiB pieces of a long line, which then cannot match.
    std::string filler;
    for (size_t k = 0; filler.size() < 327660; k++)
        filler += "line " + std::to_string(k % 10) + " ok\n";
    filler.resize(327660);
    filler.back() = '\n';
    struct text_case_t {
        std::string what;
        std::string bytes;
        std::string first_match;  // "EOF" when no line matches
    };
    std::vector<text_case_t> cases = {
        {"NUL far in the file", filler + filler + std::string("a ER\0ROR b\n", 11), "a ERROR b"},
        {"NUL in an earlier buffer", std::string("x\0y\n", 4) + filler + filler + "c ERROR\n", "c ERROR"},
        {"cut by the pieces of a long line", filler + std::string(65533, 'x') + "ERROR\nlast\n", "EOF"},
        {"after the pieces of a long line", filler + std::string(70000, 'x') + "\nERROR\n", "ERROR"},
        {"text starting a line", filler + "ERROR tail\n", "ERROR tail"},
    };
    // The text starting at each byte around the end of the first read.
    for (size_t j = 10; j <= 22; j++) {
        const std::string line = std::string(j, 'x') + "ERROR tail";
        cases.push_back({"text at " + std::to_string(filler.size() + j), filler + line + "\nmore\n", line});
    }
    int serial = 0;
    for (const auto& c : cases) {
        const std::string file = utf8(dir_ / std::to_string(++serial));
        std::ofstream(file, std::ios::binary) << c.bytes;
        for (const char* encoding : {"", "UTF-8"}) {
            const std::string params = file + ",ERROR," + encoding;
            item_result_t result;
            ASSERT_EQ(vfs_file_regexp_handler("k", params.c_str(), 0, &result), HANDLER_OK) << c.what;
            EXPECT_EQ(result.str, c.first_match) << c.what;
            ASSERT_EQ(vfs_file_regmatch_handler("k", params.c_str(), 0, &result), HANDLER_OK) << c.what;
            EXPECT_EQ(result.ui64, c.first_match != "EOF" ? 1u : 0u) << c.what;
        }
    }
}

} // namespace
