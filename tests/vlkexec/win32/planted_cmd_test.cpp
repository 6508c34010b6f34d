// A cmd.exe put beside the agent or into its current folder must never run in place of the
// system's command processor (the agent runs as LocalSystem).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "../exec_test_platform.h"
#include "vlkcommon/result_codes.h"
#include "vlkexec/execute.h"

namespace {

std::filesystem::path own_folder()
{
    wchar_t self[MAX_PATH];
    const DWORD size = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(std::wstring(self, size)).parent_path();
}

// Plants the copies and takes them away again, with the current folder, whatever the test does.
struct planted_t {
    std::filesystem::path beside;
    std::filesystem::path current;
    std::filesystem::path previous_current;

    planted_t()
    {
        const std::filesystem::path folder = own_folder();
        beside = folder;
        current = folder / "planted_current";
        std::filesystem::create_directories(current);
        for (const auto& dir : {beside, current}) {
            std::filesystem::copy_file(folder / "planted_cmd.exe", dir / "cmd.exe",
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::remove(dir / "planted_cmd_ran.txt");
        }
        previous_current = std::filesystem::current_path();
        std::filesystem::current_path(current);
    }
    ~planted_t()
    {
        std::filesystem::current_path(previous_current);
        std::filesystem::remove(beside / "cmd.exe");
        std::filesystem::remove(beside / "planted_cmd_ran.txt");
        std::filesystem::remove_all(current);
    }
    bool ran() const
    {
        return std::filesystem::exists(beside / "planted_cmd_ran.txt") ||
               std::filesystem::exists(current / "planted_cmd_ran.txt");
    }
};

TEST(ExecuteCommandProcessor, RunsTheSystemsCmdNotOnePlantedBesideTheAgentOrInTheCurrentFolder)
{
    planted_t planted;

    char* output = nullptr;
    char error[256];
    EXPECT_EQ(SUCCEED, vlk_execute_wait("echo real", &output, error, sizeof(error), 10)) << error;
    EXPECT_STREQ("real\r\n", output == nullptr ? "(none)" : output);
    std::free(output);

    ASSERT_EQ(SUCCEED, vlk_execute_nowait("echo real> nowait_ran.txt"));
    const std::filesystem::path written = planted.current / "nowait_ran.txt";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(written) && !planted.ran() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The nowait command was started from the planted folder; give a planted copy time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(std::filesystem::exists(written)) << "the real command did not run";
    EXPECT_FALSE(planted.ran()) << "a planted cmd.exe ran";
}

} // namespace
