#pragma once

// Builds made for testing (the sanitizer builds) can hold the agent back at a few points of
// its run and its exit for the milliseconds in the environment variable VLK_TEST_DELAY_MS,
// so that a test lands a stop inside the windows where threads and the exit path meet:
// inside a collector round, and between freeing the shared data and the process exit.
// Every other build compiles this to nothing and reads no environment.
void test_delay_point();
