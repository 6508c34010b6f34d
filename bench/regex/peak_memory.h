#pragma once

#include <cstddef>

// The most memory this process has held so far, in KiB: the peak resident size on Linux, the
// peak of committed private memory on Windows (Wine reports the peak of the readings taken,
// so read it while the memory is still held).
size_t peak_memory_kib();
