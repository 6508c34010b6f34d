#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "velkor_agent/logfile.h"
#include "vlkcommon/result_codes.h"

namespace fs = std::filesystem;

namespace {

// A log path that is no regular file must fail the check at once: a FIFO without a writer
// would block the reading thread in open, and a device would hand out endless empty lines.
class LogSpecialFileTest : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              (std::string("vlk_logspecial_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs one read with a limit; a reader still blocked then is freed by opening the FIFO
    // for writing, so that a fault fails the test instead of hanging it.
    template <typename Fn>
    int bounded(Fn fn, const fs::path& fifo)
    {
        auto result = std::async(std::launch::async, fn);
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the read blocked";
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            const int ret = result.get();
            if (fd >= 0)
                ::close(fd);
            return ret;
        }
        return result.get();
    }
};

TEST_F(LogSpecialFileTest, FifoFailsWithoutBlocking)
{
    const fs::path fifo = dir / "pipe.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    uint64_t lastlogsize = 0;
    std::optional<std::string> value;
    EXPECT_EQ(bounded([&] { return process_log(fifo.c_str(), &lastlogsize, &value, "", 0); }, fifo), FAIL);
    EXPECT_FALSE(value.has_value());

    // logrt skips what is no regular file when it lists the directory.
    const std::string pattern = (dir / "pipe\\.log").string();
    int mtime = 0;
    EXPECT_EQ(bounded([&] { return process_logrt(pattern.c_str(), &lastlogsize, &mtime, &value, "", 0); }, fifo),
              FAIL);
}

TEST_F(LogSpecialFileTest, DevicesAndDirectoriesFail)
{
    for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/null"), dir.string()}) {
        uint64_t lastlogsize = 0;
        std::optional<std::string> value;
        EXPECT_EQ(process_log(path.c_str(), &lastlogsize, &value, "", 0), FAIL) << path;
        EXPECT_FALSE(value.has_value()) << path;
        EXPECT_EQ(lastlogsize, 0u) << path;
    }
}

size_t open_descriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

// A pass keeps the file it reads open from one line to the next and closes it when it ends;
// lines it read ahead are those the file held then, even when the file is truncated and
// written again before the pass hands them on.
TEST_F(LogSpecialFileTest, PassKeepsItsFileOpenUntilItEnds)
{
    const fs::path file = dir / "app.log";
    std::ofstream(file, std::ios::binary) << "one\ntwo\n";
    const std::string pattern = (dir / "app\\.log").string();
    const size_t before = open_descriptors();

    uint64_t lastlogsize = 0;
    std::optional<std::string> value;
    ASSERT_EQ(process_log(file.c_str(), &lastlogsize, &value, "", 0), SUCCEED);
    EXPECT_EQ(value, "one");
    EXPECT_EQ(open_descriptors(), before + 1);

    std::ofstream(file, std::ios::binary | std::ios::trunc) << "new\n";
    std::vector<std::string> lines;
    for (int i = 0; i < 5; i++) {
        value.reset();
        ASSERT_EQ(process_log(file.c_str(), &lastlogsize, &value, "", 0), SUCCEED);
        if (!value)
            break;
        lines.push_back(*value);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"two", "new"}));
    EXPECT_EQ(lastlogsize, 4u);
    end_log_pass();
    EXPECT_EQ(open_descriptors(), before);

    uint64_t rt_lastlogsize = 0;
    int mtime = 0;
    log_follow_t follow;
    ASSERT_EQ(process_logrt(pattern.c_str(), &rt_lastlogsize, &mtime, &value, "", 0, &follow), SUCCEED);
    EXPECT_EQ(value, "new");
    EXPECT_EQ(open_descriptors(), before + 1);
    end_log_pass();
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
