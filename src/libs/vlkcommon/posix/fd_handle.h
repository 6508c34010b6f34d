/*
 * Tells unique_handle_t how to treat a file descriptor: -1 stands for none, while 0 is valid.
 */
#pragma once

#include <unistd.h>

#include "vlkcommon/unique_handle.h"

struct fd_traits {
    using value_type = int;
    static constexpr value_type empty() { return -1; }
    static bool is_valid(value_type v) { return v >= 0; }
    static void close(value_type v) { ::close(v); }
};

// An owned file descriptor.
using unique_fd_t = unique_handle_t<fd_traits>;
