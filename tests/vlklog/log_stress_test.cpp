#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "test_process.h"
#include "vlkcommon/result_codes.h"
#include "vlklog/log.h"

namespace {

constexpr const char* STRESS_ENV = "VLKLOG_TEST_STRESS";
constexpr int STRESS_THREADS = 8;
constexpr int STRESS_MESSAGES = 2000;
constexpr uint64_t MEGABYTE = 1048576;
// The longest line: a seven-digit thread id (a Linux pid_max of 4194304), the time, the message.
constexpr size_t MAX_LINE = 7 + 1 + 8 + 1 + 6 + 1 + 3 + 1 + 22 + 1;

// 22 bytes, so that both processes together write 32000 lines of about 50 bytes: more than
// one megabyte and less than two, so that exactly one rotation happens and no line is lost.
std::string stress_message(char process, int thread, int sequence)
{
    char text[64];
    std::snprintf(text, sizeof(text), "stress %c %d %04d ......", process, thread, sequence);
    return text;
}

// Run only as a child of ProcessesAndThreadsShareOneRotatingLog. The environment value is
// the process letter followed by the log path.
TEST(LogStressChild, WriteFromEightThreads)
{
    const char* value = std::getenv(STRESS_ENV);
    if (value == nullptr || value[0] == '\0')
        GTEST_SKIP() << "runs only as a child process";
    const char process = value[0];
    vlk_log_configure({.file_size_mb = 1});
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, value + 1));
    std::vector<std::thread> threads;
    for (int t = 0; t < STRESS_THREADS; ++t) {
        threads.emplace_back([process, t] {
            for (int i = 0; i < STRESS_MESSAGES; ++i)
                vlk_log(LOGLVL_WARNING, "%s", stress_message(process, t, i).c_str());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    vlk_log_close();
}

struct sender_t {
    long thread_id = -1;
    std::vector<int> seen = std::vector<int>(STRESS_MESSAGES, 0);
};

// Checks every line of one file; the senders are numbered by process letter and thread.
void check_lines(const std::string& path, std::map<int, sender_t>* senders, size_t* lines)
{
    for (const std::string& line : read_lines(path)) {
        ++*lines;
        long thread_id = 0;
        std::string message;
        ASSERT_TRUE(split_log_line(line, &thread_id, &message)) << path << ": " << line;
        char process = 0;
        int thread = -1;
        int sequence = -1;
        ASSERT_EQ(3, std::sscanf(message.c_str(), "stress %c %d %d", &process, &thread, &sequence)) << line;
        ASSERT_TRUE(process == 'A' || process == 'B') << line;
        ASSERT_TRUE(thread >= 0 && thread < STRESS_THREADS && sequence >= 0 && sequence < STRESS_MESSAGES) << line;
        ASSERT_EQ(stress_message(process, thread, sequence), message) << "damaged line: " << line;

        sender_t& sender = (*senders)[(process - 'A') * STRESS_THREADS + thread];
        if (sender.thread_id == -1)
            sender.thread_id = thread_id;
        ASSERT_EQ(sender.thread_id, thread_id) << "line prefix of another thread: " << line;
        ++sender.seen[sequence];
    }
}

TEST(LogStress, ProcessesAndThreadsShareOneRotatingLog)
{
    temp_folder_t folder("stress");
    const std::string path = folder.file("agent.log");
    const std::string backup = path + ".old";
    const long long first = start_self("LogStressChild.WriteFromEightThreads", STRESS_ENV, "A" + path);
    const long long second = start_self("LogStressChild.WriteFromEightThreads", STRESS_ENV, "B" + path);
    ASSERT_EQ(0, wait_self(first));
    ASSERT_EQ(0, wait_self(second));

    // One rotation, made as soon as the log had grown past one megabyte.
    ASSERT_TRUE(std::filesystem::exists(backup));
    const uint64_t backup_size = std::filesystem::file_size(backup);
    EXPECT_GT(backup_size, MEGABYTE);
    EXPECT_LE(backup_size, MEGABYTE + MAX_LINE);
    EXPECT_LE(std::filesystem::file_size(path), MEGABYTE);

    // Log and backup together hold every line of every sender exactly once.
    std::map<int, sender_t> senders;
    size_t lines = 0;
    check_lines(backup, &senders, &lines);
    check_lines(path, &senders, &lines);
    EXPECT_EQ(static_cast<size_t>(2 * STRESS_THREADS * STRESS_MESSAGES), lines);
    ASSERT_EQ(static_cast<size_t>(2 * STRESS_THREADS), senders.size());
    for (const auto& [name, sender] : senders) {
        for (int i = 0; i < STRESS_MESSAGES; ++i)
            ASSERT_EQ(1, sender.seen[i]) << "sender " << name << " message " << i;
    }
}

} // namespace
