#pragma once

#include <string>

// Runs this test binary again as a separate process, for tests that need two processes.

// The child runs only the tests matching `test_filter`, with the environment variable
// `env_name` set to `env_value`. Returns a process handle for wait_self, or -1.
long long start_self(const std::string& test_filter, const std::string& env_name, const std::string& env_value);

// Waits for the child and returns its exit code, or -1 when it cannot be had.
int wait_self(long long child);

// What a death-test predicate sees for a process that ended with exit(-1).
int exit_code_minus_one();
