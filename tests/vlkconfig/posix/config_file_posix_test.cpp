#include "vlkconfig/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "vlkcommon/result_codes.h"
#include "vlklog/error_text.h"

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

namespace {

// Only a regular file is a configuration file. A device reads without end and a FIFO blocks
// in open: both are refused with the open message. Each child has an alarm, so a parser that
// spins or blocks dies of it and fails the test instead of hanging it.
TEST(ConfigSpecialFiles, AreRefusedWithTheOpenMessage)
{
    const fs::path dir = fs::temp_directory_path() / "vlkconfig_special";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string fifo = (dir / "fifo.conf").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    int number = 0;
    cfg_param_t table[] = {cfg_int("Number", &number, CFG_OPTIONAL, 0, 0), cfg_end()};
    auto parse = [&](const std::string& path, int optional) {
        ::alarm(10);
        const int ret = parse_config_file(path.c_str(), table, optional, 1);
        ::alarm(0);
        return ret;
    };

    for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/null"), fifo}) {
        const std::string message = "]: cannot open config file [" + path + "]: " + errno_text(EINVAL) + "\n";
        EXPECT_EXIT(parse(path, 0), ExitedWithCode(1), HasSubstr(message)) << path;

        const std::string outer = (dir / "outer.conf").string();
        std::ofstream(outer) << "Number=1\nInclude=" << path << "\nNumber=2\n";
        EXPECT_EXIT(parse(outer, 1), ExitedWithCode(1), HasSubstr(message)) << path;

        // An optional top-level file that is no regular file is skipped like a missing one.
        EXPECT_EXIT(std::exit(parse(path, 1) == SUCCEED ? 3 : 4), ExitedWithCode(3), "") << path;
    }
    fs::remove_all(dir);
}

}  // namespace
