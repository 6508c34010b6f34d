#include "vlkexec/execute.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "vlkcommon/alloc.h"
#include "vlkcommon/result_codes.h"
#include "vlkexec/execute_common.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"

extern char** environ;

namespace {

constexpr const char* SHELL_PATH = "/bin/sh";

// One file descriptor, closed when the owner goes.
struct owned_fd_t {
    int value = -1;

    owned_fd_t() = default;
    explicit owned_fd_t(int fd) : value(fd) {}
    owned_fd_t(const owned_fd_t&) = delete;
    owned_fd_t& operator=(const owned_fd_t&) = delete;
    owned_fd_t(owned_fd_t&& other) noexcept : value(std::exchange(other.value, -1)) {}
    owned_fd_t& operator=(owned_fd_t&& other) noexcept
    {
        if (this != &other) {
            close();
            value = std::exchange(other.value, -1);
        }
        return *this;
    }
    ~owned_fd_t() { close(); }

    void close()
    {
        if (value >= 0)
            ::close(value);
        value = -1;
    }
};

// What posix_spawn is told to do in the child, released with the owner.
struct spawn_setup_t {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;

    spawn_setup_t()
    {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        // A session and process group of its own, so that the whole tree can be ended at
        // once, with no signal blocked or ignored that the agent blocks or ignores.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    spawn_setup_t(const spawn_setup_t&) = delete;
    spawn_setup_t& operator=(const spawn_setup_t&) = delete;
    ~spawn_setup_t()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }

    // Every descriptor from 3 up is closed in the child, whatever its close-on-exec flag.
    void close_others() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }

    // 0 or the error number.
    int spawn(pid_t* pid, char* const argv[]) { return posix_spawn(pid, SHELL_PATH, &actions, &attr, argv, environ); }
};

std::string command_line_of(const char* command)
{
    std::string line = SHELL_PATH;
    line += " -c \"";
    line += command;
    line += '"';
    return line;
}

// Reads what the command writes until every writer has closed the pipe, the buffer is full
// or the command has been silent past the time limit (*ret = TIMEOUT_ERROR); the text is
// terminated either way.
void read_output(int fd, char* out, int64_t started, int64_t limit_ms, int* ret)
{
    size_t offset = 0;
    while (offset < EXECUTE_MAX_OUTPUT_LEN) {
        pollfd watch = {fd, POLLIN, 0};
        const int ready = poll(&watch, 1, EXECUTE_POLL_MS);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0) {
            if (execute_clock_ms() - started >= limit_ms) {
                *ret = TIMEOUT_ERROR;
                break;
            }
            continue;
        }
        const ssize_t got = read(fd, out + offset, EXECUTE_MAX_OUTPUT_LEN - offset);
        if (got > 0) {
            offset += static_cast<size_t>(got);
            continue;
        }
        // 0: every writer has closed the pipe, normally because the command ended.
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        break;
    }
    out[offset] = '\0';
}

// True when the child has ended within ms milliseconds. It is left unreaped, so its process
// id (and with it the process group id) cannot be reused before the group is killed.
bool wait_for_end(pid_t pid, int64_t ms)
{
    const int64_t until = execute_clock_ms() + ms;
#ifdef SYS_pidfd_open
    owned_fd_t pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.value >= 0) {
        for (;;) {
            pollfd watch = {pidfd.value, POLLIN, 0};
            const int64_t left = std::max<int64_t>(0, until - execute_clock_ms());
            const int ready = poll(&watch, 1, static_cast<int>(left));
            if (ready > 0)
                return true;
            if (ready == 0 || errno != EINTR)
                return false;
        }
    }
#endif
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            if (info.si_pid == pid)
                return true;
        } else if (errno != EINTR) {
            return true;
        }
        if (execute_clock_ms() >= until)
            return false;
        usleep(EXECUTE_POLL_MS * 1000);
    }
}

void reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int run_in_group(const char* command, char* out, char* error_buf, size_t error_size, int timeout)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        execute_error(error_buf, error_size, "unable to create a pipe: %s", system_error_text(errno));
        return FAIL;
    }
    owned_fd_t pipe_read(fds[0]);
    owned_fd_t pipe_write(fds[1]);
    // The same room as the Windows pipe: what a command writes past the kept bytes fits up
    // to this much before it blocks.
    fcntl(pipe_write.value, F_SETPIPE_SZ, static_cast<int>(EXECUTE_PIPE_SIZE));

    const std::string command_line = command_line_of(command);
    spawn_setup_t setup;
    // Standard input stays the agent's; output and errors share the pipe.
    posix_spawn_file_actions_adddup2(&setup.actions, pipe_write.value, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, pipe_write.value, STDERR_FILENO);
    setup.close_others();
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
    pid_t pid = -1;
    if (const int err = setup.spawn(&pid, argv); err != 0) {
        execute_error(error_buf, error_size, "unable to create process [%s]: %s", command_line.c_str(),
                      system_error_text(static_cast<unsigned long>(err)));
        return FAIL;
    }
    // Only the child's copy may keep the pipe open, or reading would never see its end.
    pipe_write.close();

    int ret = SUCCEED;
    const int64_t limit_ms = static_cast<int64_t>(timeout) * 1000;
    const int64_t started = execute_clock_ms();
    read_output(pipe_read.value, out, started, limit_ms, &ret);
    if (ret == SUCCEED) {
        const int64_t left = std::max<int64_t>(0, limit_ms - (execute_clock_ms() - started));
        if (!wait_for_end(pid, left))
            ret = TIMEOUT_ERROR;
    }

    // Ends whatever the command started and is still running, in time or not.
    if (kill(-pid, SIGKILL) != 0 && errno != ESRCH)
        vlk_log(LOGLVL_ERROR, "failed to terminate job [%s]: %s", command_line.c_str(), system_error_text(errno));
    reap(pid);
    return ret;
}

} // namespace

int vlk_execute_wait(const char* command, char** output, char* error_buf, size_t error_size, int timeout)
{
    vlk_log(LOGLVL_DEBUG, "In %s() command:'%s'", __func__, command);
    if (error_size > 0)
        error_buf[0] = '\0';
    *output = static_cast<char*>(vlk_realloc(*output, EXECUTE_OUTPUT_SIZE));
    (*output)[0] = '\0';
    const int ret = run_in_group(command, *output, error_buf, error_size, timeout);
    return execute_finish(ret, output, error_buf, error_size);
}

int vlk_execute_nowait(const char* command)
{
    const std::string command_line = command_line_of(command);
    vlk_log(LOGLVL_DEBUG, "%s(): executing [%s]", "vlk_execute_nowait", command_line.c_str());

    // An intermediate shell starts the command in the background and ends at once, so the
    // command is adopted by init and never waits as a zombie of the agent. It gets none of
    // the agent's descriptors.
    spawn_setup_t setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
    setup.close_others();
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>("/bin/sh -c \"$1\" &"), const_cast<char*>("sh"),
                    const_cast<char*>(command), nullptr};
    pid_t pid = -1;
    if (const int err = setup.spawn(&pid, argv); err != 0) {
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
