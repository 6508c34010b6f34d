#include "vlkexec/execute.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vlkcommon/alloc.h"
#include "vlkcommon/posix/fd_handle.h"
#include "vlkcommon/result_codes.h"
#include "vlkexec/execute_common.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"

extern char** environ;

struct execute_pipe_t {
    int fd;
};

execute_pipe_state_t execute_wait_readable(execute_pipe_t* pipe, int64_t ms)
{
    pollfd watch = {pipe->fd, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
    if (ready > 0)
        return execute_pipe_state_t::READABLE; // the end (POLLHUP) too: read then says so
    if (ready == 0 || errno == EINTR)
        return execute_pipe_state_t::QUIET;
    return execute_pipe_state_t::ENDED;
}

int64_t execute_read_some(execute_pipe_t* pipe, char* buf, size_t size)
{
    const ssize_t got = read(pipe->fd, buf, size);
    if (got > 0)
        return got;
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    return -1;
}

namespace {

constexpr const char* SHELL_PATH = "/bin/sh";
// Where the command's keeper finds the pipe on which it reports the shell's end.
constexpr int STATUS_FD = 3;
// Signals the agent may block or handle that a command must get with their defaults.
constexpr int DEFAULT_SIGNALS[] = {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ};

std::string command_line_of(const char* command)
{
    std::string line = SHELL_PATH;
    line += " -c \"";
    line += command;
    line += '"';
    return line;
}

void write_int(int fd, int value)
{
    while (write(fd, &value, sizeof(value)) < 0 && errno == EINTR) {
    }
}

// The keeper: a copy of the agent in a session of its own that is the child subreaper of
// everything the command starts, so that a process which leaves the command's session or
// loses its parent still hangs below it and is found when the command is ended. It starts
// the shell, reports on the status pipe when the shell has ended (0, or the errno of a shell
// that could not be started) and reaps whatever comes to it. Runs in a child of a threaded
// process: only calls that are safe after fork.
[[noreturn]] void run_keeper(int out_fd, int status_fd, char* const argv[])
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    setsid();
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig : DEFAULT_SIGNALS)
        sigaction(sig, &defaults, nullptr);

    // Above the standard descriptors first, so that none is overwritten while moving them.
    const int out = fcntl(out_fd, F_DUPFD_CLOEXEC, 10);
    const int status = fcntl(status_fd, F_DUPFD_CLOEXEC, 10);
    if (out < 0 || status < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0 ||
        dup2(status, STATUS_FD) < 0)
        _exit(127);
    fcntl(STATUS_FD, F_SETFD, FD_CLOEXEC);
    close_range(STATUS_FD + 1, ~0U, 0);

    const pid_t shell = fork();
    if (shell < 0) {
        write_int(STATUS_FD, errno);
        _exit(127);
    }
    if (shell == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(SHELL_PATH, argv, environ);
        // The status pipe is still open here: it closes only when execve succeeds.
        write_int(STATUS_FD, errno);
        _exit(127);
    }
    // Only the shell may keep the output pipe open, or reading would never see its end.
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    for (;;) {
        int wstatus = 0;
        const pid_t ended = waitpid(-1, &wstatus, 0);
        if (ended == shell) {
            write_int(STATUS_FD, 0);
            close(STATUS_FD);
        } else if (ended < 0 && errno != EINTR) {
            _exit(0); // nothing below it any more
        }
    }
}

struct process_link_t {
    pid_t pid;
    pid_t parent;
    char state;
};

// Every process with its parent and state, from /proc.
std::vector<process_link_t> process_links()
{
    std::vector<process_link_t> links;
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return links;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0')
            continue;
        char path[64];
        std::snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
        FILE* file = std::fopen(path, "re");
        if (file == nullptr)
            continue;
        char line[1024];
        const size_t got = std::fread(line, 1, sizeof(line) - 1, file);
        std::fclose(file);
        line[got] = '\0';
        // The name sits in parentheses and may itself hold blanks and parentheses.
        const char* close = std::strrchr(line, ')');
        char state = '?';
        long parent = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2)
            links.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(parent), state});
    }
    closedir(dir);
    return links;
}

bool contains(const std::vector<pid_t>& pids, pid_t pid)
{
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Ends the keeper and every process below it. They are stopped from the top down first, so
// that none can start another one unseen: a stopped parent neither forks nor reaps, so the
// ids of its children stay theirs until they are killed, and any orphan still comes to the
// stopped keeper. Nothing that is not below the keeper is touched.
void end_tree(pid_t keeper)
{
    std::vector<pid_t> frozen = {keeper};
    kill(keeper, SIGSTOP);
    // Bounded, in case something keeps escaping the stop; each round normally ends at once.
    for (int round = 0; round < 1000; ++round) {
        bool grew = false;
        bool all_stopped = true;
        for (const process_link_t& link : process_links()) {
            if (contains(frozen, link.pid)) {
                if (link.state != 'T' && link.state != 't' && link.state != 'Z' && link.state != 'X')
                    all_stopped = false;
            } else if (contains(frozen, link.parent)) {
                kill(link.pid, SIGSTOP);
                frozen.push_back(link.pid);
                grew = true;
            }
        }
        if (!grew && all_stopped)
            break;
        if (!grew)
            usleep(1000);
    }
    for (pid_t pid : frozen) {
        if (kill(pid, SIGKILL) != 0 && errno != ESRCH)
            vlk_log(LOGLVL_ERROR, "failed to terminate process %d: %s", static_cast<int>(pid), system_error_text(errno));
    }
    int status = 0;
    while (waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
}

enum class shell_end_t { ENDED, RUNNING, NOT_STARTED };

// Waits at most ms milliseconds for the keeper's word that the shell has ended; *err is the
// errno when the shell could not be started.
shell_end_t wait_for_shell(int status_fd, int64_t ms, int* err)
{
    const int64_t until = execute_clock_ms() + ms;
    for (;;) {
        pollfd watch = {status_fd, POLLIN, 0};
        const int64_t left = std::max<int64_t>(0, until - execute_clock_ms());
        const int ready = poll(&watch, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return shell_end_t::RUNNING;
        int word = 0;
        const ssize_t got = read(status_fd, &word, sizeof(word));
        // Nothing at all: the keeper itself has gone, and the shell with it.
        if (got == static_cast<ssize_t>(sizeof(word)) && word != 0) {
            *err = word;
            return shell_end_t::NOT_STARTED;
        }
        return shell_end_t::ENDED;
    }
}

} // namespace

int execute_run(const char* command, char* out, char* error_buf, size_t error_size, int timeout)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        execute_error(error_buf, error_size, "unable to create a pipe: %s", system_error_text(errno));
        return FAIL;
    }
    unique_fd_t pipe_read(fds[0]);
    unique_fd_t pipe_write(fds[1]);
    if (pipe2(fds, O_CLOEXEC) != 0) {
        execute_error(error_buf, error_size, "unable to create a pipe: %s", system_error_text(errno));
        return FAIL;
    }
    unique_fd_t status_read(fds[0]);
    unique_fd_t status_write(fds[1]);
    // The same room as the Windows pipe, so that a command writes in the same steps on both.
    fcntl(pipe_write.get(), F_SETPIPE_SZ, static_cast<int>(EXECUTE_PIPE_SIZE));

    const std::string command_line = command_line_of(command);
    // Standard input stays the agent's; output and errors share the pipe. All is made ready
    // here: the child of fork may not allocate.
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
    const pid_t keeper = fork();
    if (keeper < 0) {
        execute_error(error_buf, error_size, "unable to create process [%s]: %s", command_line.c_str(),
                      system_error_text(errno));
        return FAIL;
    }
    if (keeper == 0)
        run_keeper(pipe_write.get(), status_write.get(), argv);
    pipe_write.reset();
    status_write.reset();

    const int64_t deadline = execute_clock_ms() + static_cast<int64_t>(timeout) * 1000;
    execute_pipe_t pipe = {pipe_read.get()};
    int ret = execute_read_output(&pipe, out, deadline);
    if (ret == SUCCEED) {
        int err = 0;
        switch (wait_for_shell(status_read.get(), deadline - execute_clock_ms(), &err)) {
        case shell_end_t::ENDED:
            break;
        case shell_end_t::RUNNING:
            ret = TIMEOUT_ERROR;
            break;
        case shell_end_t::NOT_STARTED:
            execute_error(error_buf, error_size, "unable to create process [%s]: %s", command_line.c_str(),
                          system_error_text(static_cast<unsigned long>(err)));
            ret = FAIL;
            break;
        }
    }
    // Ends whatever the command started and is still running, in time or not.
    end_tree(keeper);
    return ret;
}

int vlk_execute_nowait(const char* command)
{
    const std::string command_line = command_line_of(command);
    vlk_log(LOGLVL_DEBUG, "%s(): executing [%s]", "vlk_execute_nowait", command_line.c_str());

    // An intermediate shell in a session of its own starts the command in the background and
    // ends at once, so the command is adopted by init (the agent is no subreaper: only the
    // keepers of waited-for commands are) and never waits as a zombie of the agent. It gets
    // none of the agent's descriptors and no signal blocked or ignored.
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : DEFAULT_SIGNALS)
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>("/bin/sh -c \"$1\" &"), const_cast<char*>("sh"),
                    const_cast<char*>(command), nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, SHELL_PATH, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        vlk_log(LOGLVL_WARNING, "failed to create process for [%s]: %s", command_line.c_str(),
                system_error_text(static_cast<unsigned long>(err)));
        return FAIL;
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        vlk_log(LOGLVL_WARNING, "failed to create process for [%s]: %s", command_line.c_str(),
                "the starting shell failed");
        return FAIL;
    }
    return SUCCEED;
}
