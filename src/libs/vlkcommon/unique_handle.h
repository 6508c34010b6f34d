#pragma once

#include <utility>

// One owner for one operating-system handle: a socket, a file descriptor, a kernel HANDLE,
// a service handle, a registry key, a counter query. The traits type says what "no handle"
// is and how a handle is closed:
//
//   struct fd_traits {
//       using value_type = int;
//       static constexpr value_type empty() { return -1; }
//       static bool is_valid(value_type v) { return v >= 0; }
//       static void close(value_type v) { ::close(v); }
//   };
//
// Copies are deleted; a move leaves the source empty.
template <typename Traits>
struct unique_handle_t {
    using value_type = typename Traits::value_type;

    unique_handle_t() = default;
    explicit unique_handle_t(value_type v) : value_(v) {}
    unique_handle_t(const unique_handle_t&) = delete;
    unique_handle_t& operator=(const unique_handle_t&) = delete;
    unique_handle_t(unique_handle_t&& other) noexcept : value_(other.release()) {}
    unique_handle_t& operator=(unique_handle_t&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~unique_handle_t() { reset(); }

    value_type get() const { return value_; }
    bool valid() const { return Traits::is_valid(value_); }
    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing.
    value_type release() { return std::exchange(value_, Traits::empty()); }

    // Closes what is held (if anything) and takes `v`.
    void reset(value_type v = Traits::empty())
    {
        const value_type old = std::exchange(value_, v);
        if (Traits::is_valid(old))
            Traits::close(old);
    }

    // For calls that return a handle through a pointer: closes what is held first.
    value_type* put()
    {
        reset();
        return &value_;
    }

private:
    value_type value_ = Traits::empty();
};
