/*
 * Gives the command execution tests what depends on the platform, here through a POSIX shell and
 * the /proc folder: command lines, process lookups, a descriptor count and a pipe. The lookups
 * take the numeric names in /proc and then parse the stat file of each; a process may end in
 * between, so a failed parse is a normal result that callers test for. A pipe is opened, loses its
 * write end, is read to its end and then loses its read end.
 */
#include "../exec_test_platform.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

struct proc_stat_t {
    std::string comm;
    char state = '?';
    long ppid = 0;
    long session = 0;
};

// `out` may be half filled when this returns false, so its fields count only after true.
bool read_stat(long pid, proc_stat_t* out)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return false;
    // The name is in parentheses and may itself contain blanks and parentheses.
    const size_t open = line.find('(');
    // For "7 (a) b) S 1 7 7" the last parenthesis gives the name "a) b", then state S, parent 1
    // and session 7.
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    out->comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    long pgrp = 0;
    rest >> out->state >> out->ppid >> pgrp >> out->session;
    return static_cast<bool>(rest);
}

std::vector<long> all_pids()
{
    std::vector<long> pids;
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return pids;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Drops names that are not a number from end to end, such as "." or "self".
        if (end != entry->d_name && *end == '\0')
            pids.push_back(pid);
    }
    closedir(dir);
    return pids;
}

} // namespace

std::string long_command(int seconds)
{
    return "sleep " + std::to_string(seconds);
}

const char* long_process_name()
{
    return "sleep";
}

std::string background_command(int seconds)
{
    // The sleep inherits the shell's output and keeps a pipe there open after the shell has ended.
    return "sleep " + std::to_string(seconds) + " & echo started";
}

std::string detached_command(int seconds)
{
    return "sleep " + std::to_string(seconds) + " >/dev/null 2>&1 & sleep 1; echo started";
}

std::string print_file_command(const std::string& name)
{
    return "cat " + name;
}

std::string test_program(const char* name)
{
    char self[4096];
    // readlink writes no terminator, so the string is built from the returned length.
    const ssize_t size = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (size <= 0)
        return name;
    std::string path(self, static_cast<size_t>(size));
    path.resize(path.rfind('/') + 1);
    return path + name;
}

const char* null_device()
{
    return "/dev/null";
}

const char* echo_line_end()
{
    return "\n";
}

std::vector<long> watch_new_processes(const char* name, const std::function<void()>& run)
{
    // A process the runner started sits in a session led by a child of this process; the
    // leader stays an unreaped child until the runner returns, so it can always be checked.
    const long self = getpid();
    std::set<long> seen;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            for (long pid : all_pids()) {
                proc_stat_t stat;
                proc_stat_t leader;
                if (read_stat(pid, &stat) && stat.comm == name && read_stat(stat.session, &leader) &&
                    leader.ppid == self)
                    seen.insert(pid);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    run();
    done = true;
    // `seen` has no lock, so it may be read only after the join.
    watcher.join();
    return {seen.begin(), seen.end()};
}

// Polls every 20 ms and checks the process before the clock, so a wait of 0 still makes one check.
// A zombie counts as gone: it has ended and waits for its parent to reap it.
bool process_gone(long pid, int wait_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        proc_stat_t stat;
        if (!read_stat(pid, &stat) || stat.state == 'Z' || stat.state == 'X')
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Counts direct children, zombies included, so a child that nobody reaped shows up here.
int child_process_count()
{
    const long self = getpid();
    int count = 0;
    for (long pid : all_pids()) {
        proc_stat_t stat;
        if (read_stat(pid, &stat) && stat.ppid == self)
            ++count;
    }
    return count;
}

long open_handle_count()
{
    long count = 0;
    // This opens a descriptor that is counted too; it adds one to each count, so differences
    // between counts still hold.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count;
}

test_pipe_t open_inheritable_pipe()
{
    int fds[2] = {-1, -1};
    // pipe sets no close-on-exec flag, so both ends pass to programs started from here.
    if (pipe(fds) != 0)
        return {-1, -1};
    return {fds[0], fds[1]};
}

void close_write_end(test_pipe_t* pipe)
{
    // The reader meets the end only when no process holds a write end, so this copy has to go
    // before the timed read.
    close(static_cast<int>(pipe->write_end));
    pipe->write_end = -1;
}

long long read_until_broken(test_pipe_t* pipe)
{
    const auto started = std::chrono::steady_clock::now();
    char buf[256];
    while (read(static_cast<int>(pipe->read_end), buf, sizeof(buf)) > 0) {
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

void close_read_end(test_pipe_t* pipe)
{
    close(static_cast<int>(pipe->read_end));
    pipe->read_end = -1;
}
