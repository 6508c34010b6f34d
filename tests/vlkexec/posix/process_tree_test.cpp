// A command's processes that leave its session must still end with it; processes that are
// not the command's (a nowait command) must not.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../exec_test_platform.h"
#include "vlkcommon/result_codes.h"
#include "vlkexec/execute.h"

namespace {

// A process that moves to a session of its own, notes its id, and leaves the marker once it
// has outlived the command's time-out by a wide margin.
std::string escapee(const std::string& name)
{
    return "setsid sh -c 'echo $$ > " + name + ".pid; sleep 7; echo late > " + name + ".marker'";
}

long read_pid(const std::string& name)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::ifstream file(name + ".pid");
        long pid = 0;
        if (file >> pid)
            return pid;
        if (std::chrono::steady_clock::now() >= until)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void remove_files(const std::string& name)
{
    std::filesystem::remove(name + ".pid");
    std::filesystem::remove(name + ".marker");
}

TEST(ExecuteProcessTree, EndsProcessesThatLeftTheCommandsSession)
{
    struct {
        const char* name;
        std::string command;
        int timeout;
        int ret;
    } cases[] = {
        // The shell still runs at the time-out.
        {"tree_running", escapee("tree_running") + " & sleep 10", 3, TIMEOUT_ERROR},
        // The shell is gone at once; the escapee, orphaned, keeps the output pipe open.
        {"tree_orphan", "(" + escapee("tree_orphan") + " &)", 3, TIMEOUT_ERROR},
        // The command ends in time, once the escapee has noted its id, and leaves it behind
        // with its output elsewhere.
        {"tree_left",
         escapee("tree_left") + " >/dev/null 2>&1 & while [ ! -s tree_left.pid ]; do sleep 0.1; done; echo started",
         5, SUCCEED},
    };
    for (const auto& c : cases)
        remove_files(c.name);
    const auto started = std::chrono::steady_clock::now();

    // All at once, so the wait for the markers is paid once.
    std::vector<int> rets(std::size(cases));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(cases); ++i) {
        threads.emplace_back([&, i] {
            char* output = nullptr;
            char error[256];
            rets[i] = vlk_execute_wait(cases[i].command.c_str(), &output, error, sizeof(error), cases[i].timeout);
            std::free(output);
        });
    }
    for (auto& thread : threads)
        thread.join();

    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(c.ret, rets[i]) << c.name;
        const long pid = read_pid(c.name);
        ASSERT_GT(pid, 0) << c.name << ": the escapee never ran";
        EXPECT_TRUE(process_gone(pid, 1000)) << c.name << ": process " << pid << " survived";
    }
    // The escapees would have written their markers by now.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(8500));
    for (const auto& c : cases) {
        EXPECT_FALSE(std::filesystem::exists(std::string(c.name) + ".marker")) << c.name;
        remove_files(c.name);
    }
    EXPECT_EQ(0, child_process_count());
}

TEST(ExecuteProcessTree, LeavesANowaitCommandRunningWhenAnotherCommandTimesOut)
{
    const std::string name = "tree_nowait";
    remove_files(name);
    std::filesystem::remove(name + ".go");
    // The nowait command holds on until the test gives the word (a minute at most), so that it
    // is still there however late the other command ends, and then leaves its marker.
    const std::string command = "echo $$ > " + name + ".pid; n=0; while [ ! -e " + name +
                                ".go ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done; echo done > " + name +
                                ".marker";
    ASSERT_EQ(SUCCEED, vlk_execute_nowait(command.c_str()));
    const long pid = read_pid(name);
    ASSERT_GT(pid, 0);

    char* output = nullptr;
    char error[256];
    EXPECT_EQ(TIMEOUT_ERROR, vlk_execute_wait("sleep 10", &output, error, sizeof(error), 1));
    std::free(output);
    EXPECT_EQ(0, kill(static_cast<pid_t>(pid), 0)) << "the nowait command was ended";

    std::ofstream(name + ".go").close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(name + ".marker") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::filesystem::exists(name + ".marker"));
    remove_files(name);
    std::filesystem::remove(name + ".go");
}

} // namespace
