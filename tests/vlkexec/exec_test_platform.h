#pragma once

#include <functional>
#include <string>
#include <vector>

// What the command-runner tests need from the platform: its shell's commands, and a look at
// processes, handles and pipes of the test process.

// Runs about `seconds` seconds, printing little.
std::string long_command(int seconds);
// The executable name long_command runs, as the process list shows it.
const char* long_process_name();
// Starts long_command in the background, keeping the output pipe open, and returns at once.
std::string background_command(int seconds);
// Starts long_command in the background with its output elsewhere, waits about a second
// and prints "started".
std::string detached_command(int seconds);
// Writes the file's bytes to standard output.
std::string print_file_command(const std::string& name);
// The command that runs a helper program built beside the test binary, e.g. "steady_printer".
std::string test_program(const char* name);
// The file that swallows output, for redirections.
const char* null_device();
// What the shell's echo puts after its text.
const char* echo_line_end();

// Runs `run` and returns the ids of processes named `name` that the runner started
// meanwhile, as seen by a watcher thread.
std::vector<long> watch_new_processes(const char* name, const std::function<void()>& run);
// True when the process has ended (or was never there) within wait_ms milliseconds.
bool process_gone(long pid, int wait_ms);
// Processes whose parent is this one, ended but unreaped ones included where the system has them.
int child_process_count();
// Descriptors or handles this process holds.
long open_handle_count();

// A pipe of the test whose write end any child could inherit.
struct test_pipe_t {
    long long read_end;
    long long write_end;
};
test_pipe_t open_inheritable_pipe();
void close_write_end(test_pipe_t* pipe);
// Reads until the pipe reports that every writer has gone; returns the milliseconds taken.
long long read_until_broken(test_pipe_t* pipe);
void close_read_end(test_pipe_t* pipe);
