#include "vlkexec/execute.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "exec_test_platform.h"
#include "vlkcommon/result_codes.h"

namespace {

constexpr size_t ERROR_SIZE = 2048;
constexpr const char* TIMEOUT_TEXT = "timeout while executing a shell script";

// One call's outcome, copied out of the C buffers so that tests can compare it after these are
// freed. has_output separates a null output pointer from an empty string.
struct run_t {
    int ret = 0;
    bool has_output = false;
    std::string output;
    std::string error;
    double seconds = 0;
};

// The timeout is in seconds. error_size is the size told to the runner, which a test can shrink to
// see the error text cut.
run_t run(const std::string& command, int timeout, size_t error_size = ERROR_SIZE)
{
    // A caller's earlier buffer, which the runner must take over or free.
    char* output = static_cast<char*>(std::malloc(8));
    std::strcpy(output, "stale");
    // Filled with 'x' and one byte longer than announced, so the buffer holds no terminator until
    // the runner writes one.
    std::vector<char> error(error_size + 1, 'x');
    const auto started = std::chrono::steady_clock::now();
    run_t result;
    result.ret = vlk_execute_wait(command.c_str(), &output, error.data(), error_size, timeout);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.has_output = output != nullptr;
    if (output != nullptr)
        result.output = output;
    std::free(output);
    // strnlen stops at the announced size, so an unterminated text cannot lead the test past the
    // buffer.
    result.error.assign(error.data(), strnlen(error.data(), error_size));
    return result;
}

// Bytes without line ends, so that no shell's text handling changes them.
std::string pattern(size_t size)
{
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    // Letters repeat every 26 bytes, so byte 26 is 'a' again; lost or shifted output shows up in a
    // comparison.
    return text;
}

void write_file(const std::string& name, const std::string& content)
{
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    file << content;
}

// Each process gets up to 3 seconds to disappear, since a killed one may stay visible for a
// moment.
void expect_all_gone(const std::vector<long>& pids)
{
    for (long pid : pids)
        EXPECT_TRUE(process_gone(pid, 3000)) << "process " << pid << " survived";
}

TEST(ExecuteWait, CollectsStandardOutputAndErrorOfCommands)
{
    const std::string eol = echo_line_end();
    struct {
        const char* command;
        std::string output;
    } cases[] = {
        {"echo test", "test" + eol},
        {"exit 0", ""},
        {"echo err>&2", "err" + eol},
        {"echo one&& echo two>&2", "one" + eol + "two" + eol},
    };
    for (const auto& c : cases) {
        const run_t r = run(c.command, 5);
        EXPECT_EQ(SUCCEED, r.ret) << c.command << ": " << r.error;
        // A successful command hands back a buffer even when it printed nothing, as with "exit 0";
        // the timeout tests expect a null pointer instead.
        EXPECT_TRUE(r.has_output) << c.command;
        EXPECT_EQ(c.output, r.output) << c.command;
        EXPECT_EQ("", r.error) << c.command;
    }
}

TEST(ExecuteWait, KeepsTheFirst65535BytesWhenTheCommandEndsInTime)
{
    const std::string name = "vlkexec_out100k.txt";
    const std::string content = pattern(100000);
    write_file(name, content);
    const run_t r = run(print_file_command(name), 10);
    std::filesystem::remove(name);
    ASSERT_EQ(SUCCEED, r.ret) << r.error;
    ASSERT_EQ(65535u, r.output.size());
    EXPECT_TRUE(r.output == content.substr(0, 65535));
}

TEST(ExecuteWait, DropsOutputPastTheKeptBytesAndAnswersAsSoonAsTheCommandEnds)
{
    // More than the kept bytes and the pipe's room together: a reader that stopped at the
    // kept bytes would leave the writer blocked on the full pipe until the time limit.
    const std::string name = "vlkexec_out400k.txt";
    const std::string content = pattern(400000);
    write_file(name, content);
    const run_t r = run(print_file_command(name), 20);
    std::filesystem::remove(name);
    ASSERT_EQ(SUCCEED, r.ret) << r.error;
    ASSERT_EQ(EXECUTE_MAX_OUTPUT_LEN, r.output.size());
    EXPECT_TRUE(r.output == content.substr(0, EXECUTE_MAX_OUTPUT_LEN));
    EXPECT_EQ("", r.error);
    // Well below the time limit, with room for a loaded machine and Wine's start of cmd.
    EXPECT_LT(r.seconds, 10.0);
}

TEST(ExecuteWait, TimesOutACommandThatNeverStopsPrinting)
{
    // A line every 5 ms for 20 s or more: the output never pauses long enough for a quiet
    // pipe to be noticed, so only a deadline checked on every pass ends it in time.
    const run_t r = run(test_program("steady_printer") + " 4000 5", 2);
    EXPECT_EQ(TIMEOUT_ERROR, r.ret);
    EXPECT_FALSE(r.has_output);
    EXPECT_EQ(TIMEOUT_TEXT, r.error);
    EXPECT_GE(r.seconds, 1.8);
    EXPECT_LE(r.seconds, 7.0);
}

TEST(ExecuteWait, EndsACommandThatOutlivesTheTimeout)
{
    run_t r;
    // The command would run for 10 seconds, so with a limit of 3 it can only end early by being
    // stopped.
    const std::vector<long> pids = watch_new_processes(long_process_name(), [&] { r = run(long_command(10), 3); });
    EXPECT_EQ(TIMEOUT_ERROR, r.ret);
    EXPECT_FALSE(r.has_output);
    EXPECT_EQ(TIMEOUT_TEXT, r.error);
    EXPECT_GE(r.seconds, 2.7);
    EXPECT_LE(r.seconds, 8.0);
    // Without this the check below would pass on an empty list and prove nothing.
    ASSERT_FALSE(pids.empty()) << "the long command was never seen running";
    expect_all_gone(pids);
    // Ended children count until they are reaped, so zero also shows that the runner collected its
    // own.
    EXPECT_EQ(0, child_process_count());
}

TEST(ExecuteWait, EndsABackgroundProcessThatKeepsThePipeOpen)
{
    run_t r;
    const std::vector<long> pids =
        watch_new_processes(long_process_name(), [&] { r = run(background_command(10), 2); });
    // The shell itself returns at once, but the background process still holds the output pipe, so
    // the runner keeps waiting until the timeout.
    EXPECT_EQ(TIMEOUT_ERROR, r.ret);
    EXPECT_EQ(TIMEOUT_TEXT, r.error);
    EXPECT_GE(r.seconds, 1.8);
    EXPECT_LE(r.seconds, 7.0);
    ASSERT_FALSE(pids.empty()) << "the background process was never seen running";
    expect_all_gone(pids);
    EXPECT_EQ(0, child_process_count());
}

TEST(ExecuteWait, EndsWhatTheCommandLeftRunningWhenItEndsInTime)
{
    run_t r;
    const std::vector<long> pids =
        watch_new_processes(long_process_name(), [&] { r = run(detached_command(10), 5); });
    EXPECT_EQ(SUCCEED, r.ret) << r.error;
    EXPECT_EQ(std::string("started") + echo_line_end(), r.output);
    // The background process would last 10 seconds; returning within 4 shows that the runner did
    // not wait for it, although it must still end it.
    EXPECT_LT(r.seconds, 4.0);
    ASSERT_FALSE(pids.empty()) << "the background process was never seen running";
    expect_all_gone(pids);
    EXPECT_EQ(0, child_process_count());
}

TEST(ExecuteWait, CutsTheErrorTextToTheCallersBuffer)
{
    // Eight bytes hold seven characters and the terminator, so "timeout while ..." is cut to
    // "timeout".
    const run_t r = run(long_command(5), 1, 8);
    EXPECT_EQ(TIMEOUT_ERROR, r.ret);
    EXPECT_EQ("timeout", r.error);
}

TEST(ExecuteWait, PassesUtf8CommandTextThrough)
{
    // The file name is made by the shell from the command, so it shows what arrived.
    const std::u8string name = u8"vlkexec_жёлтый_ü_€.txt";
    const std::filesystem::path path(name);
    // A file left by an earlier run would make the existence check below pass without the command.
    std::filesystem::remove(path);
    const run_t r = run("echo x> " + std::string(name.begin(), name.end()), 5);
    EXPECT_EQ(SUCCEED, r.ret) << r.error;
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);
}

TEST(ExecuteWait, ChildInheritsNoOtherHandleOfTheAgent)
{
    test_pipe_t pipe = open_inheritable_pipe();
    ASSERT_NE(-1, pipe.read_end);
    run_t r;
    std::thread runner([&] { r = run(long_command(3), 10); });
    // Once the command runs, the test's write end is the only one, unless the command got a copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // By now the command should be running, with about 2.3 of its 3 seconds left. A copy of the
    // write end in the child would hold up the read below for that long, well over the 1000 ms
    // allowed.
    close_write_end(&pipe);
    const long long waited_ms = read_until_broken(&pipe);
    runner.join();
    close_read_end(&pipe);
    EXPECT_EQ(SUCCEED, r.ret) << r.error;
    EXPECT_LT(waited_ms, 1000);
}

TEST(ExecuteWait, RunsCommandsOnManyThreadsAtOnceWithoutLeakingHandles)
{
    constexpr int THREADS = 8;
    constexpr int RUNS = 4;
    // Each thread appends only to its own list, so no lock is needed; the lists are read after all
    // threads have been joined.
    std::vector<std::string> failures[THREADS];
    auto run_all = [&failures](int runs) {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([t, runs, &failures] {
                for (int i = 0; i < runs; ++i) {
                    // The word is unique within a round, for example "thread3run1", so output that
                    // reaches the wrong caller shows up as a mismatch.
                    const std::string word = "thread" + std::to_string(t) + "run" + std::to_string(i);
                    const run_t r = run("echo " + word, 10);
                    if (r.ret != SUCCEED || r.output != word + echo_line_end())
                        failures[t].push_back(word + ": ret " + std::to_string(r.ret) + " [" + r.output + "] " + r.error);
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    };
    // A first round on as many threads sets up what the thread library keeps per process.
    run_all(1);
    const long baseline = open_handle_count();
    ASSERT_GT(baseline, 0);

    run_all(RUNS);
    for (const auto& list : failures) {
        for (const auto& failure : list)
            ADD_FAILURE() << failure;
    }
    // Handles of ended threads may be released a moment later, and under Wine the system's
    // handle table can show one object of its own more; a leak would add one per run (32).
    long after = open_handle_count();
    // Waits at most 20 times 100 ms, and stops as soon as the count is back at the baseline.
    for (int i = 0; i < 20 && after > baseline; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = open_handle_count();
    }
    EXPECT_LE(after, baseline + 2) << "baseline " << baseline;
    EXPECT_EQ(0, child_process_count());
}

TEST(ExecuteNowait, StartsTheCommandAndReturnsAtOnce)
{
    const std::string marker = "vlkexec_nowait_marker.txt";
    std::filesystem::remove(marker);
    // The marker is written only after the long command has succeeded, so its absence right after
    // the call shows that the call did not wait.
    const std::string command = long_command(5) + " >" + null_device() + " && echo done> " + marker;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(SUCCEED, vlk_execute_nowait(command.c_str()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 3);
    EXPECT_FALSE(std::filesystem::exists(marker));

    // The command takes about 5 seconds; the 15-second limit keeps a command that never finishes
    // from hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::filesystem::exists(marker));
    // Nothing is left for the agent to reap, also once the command has ended.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (child_process_count() != 0 && std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, child_process_count());
    std::filesystem::remove(marker);
}

} // namespace
