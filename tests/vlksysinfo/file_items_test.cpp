#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/item_context_edit.h"
#include "vlkcommon/result_codes.h"
#include "vlksysinfo/file_items.h"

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

} // namespace
