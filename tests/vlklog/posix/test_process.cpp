/*
 * Starts this test executable again for one chosen test and collects its exit code.
 */
#include "../test_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

long long start_self(const std::string& test_filter, const std::string& env_name, const std::string& env_value)
{
    const std::string filter = "--gtest_filter=" + test_filter;
    const pid_t pid = ::fork();
    // The variable is set after the fork, so the parent's environment stays unchanged.
    if (pid == 0) {
        ::setenv(env_name.c_str(), env_value.c_str(), 1);
        char* argv[] = {const_cast<char*>("vlklog_tests"), const_cast<char*>(filter.c_str()), nullptr};
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    return pid;
}

int wait_self(long long child)
{
    int status = 0;
    // A failed fork gave -1, which is caught here before waitpid could take it to mean any child.
    if (child <= 0 || ::waitpid(static_cast<pid_t>(child), &status, 0) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int exit_code_minus_one()
{
    // An exit status keeps the low eight bits, so -1 arrives as 255.
    return 255;
}
