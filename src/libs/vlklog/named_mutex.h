#pragma once

// A named system mutex, shared by every process of the user that opens the same name.
// `handle` is null when the mutex is not created or was destroyed; every operation on an
// empty mutex succeeds without doing anything. The handle has one owner: copies are deleted.
struct named_mutex_t {
    void* handle = nullptr;

    named_mutex_t() = default;
    named_mutex_t(const named_mutex_t&) = delete;
    named_mutex_t& operator=(const named_mutex_t&) = delete;
    named_mutex_t(named_mutex_t&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
    named_mutex_t& operator=(named_mutex_t&& other) noexcept
    {
        if (this != &other) {
            handle = other.handle;
            other.handle = nullptr;
        }
        return *this;
    }
};

// Creates or opens the mutex `name`, not owned. On failure prints "error on mutex creating: %s"
// and returns false.
bool named_mutex_create(named_mutex_t* mutex, const char16_t* name);

// Waits without time limit; a failed wait prints the caller's place and ends the process (-1).
void named_mutex_lock_impl(const char* source_file, int source_line, named_mutex_t* mutex);

// Releases the mutex; a failed release prints the caller's place and ends the process (-1).
void named_mutex_unlock_impl(const char* source_file, int source_line, named_mutex_t* mutex);

// Closes the handle and empties the mutex; false (handle kept) when closing fails.
bool named_mutex_destroy(named_mutex_t* mutex);

#define named_mutex_lock(mutex) named_mutex_lock_impl(__FILE__, __LINE__, (mutex))
#define named_mutex_unlock(mutex) named_mutex_unlock_impl(__FILE__, __LINE__, (mutex))
