#pragma once

#include <cstddef>
#include <cstdlib>

// Allocation that never returns null: each wrapper tries up to 10 times, then logs a critical
// message naming the caller's file and line and ends the process with status -1.

void* vlk_malloc_impl(const char* file, int line, void* old, size_t size);
void* vlk_calloc_impl(const char* file, int line, void* old, size_t count, size_t size);
void* vlk_realloc_impl(const char* file, int line, void* ptr, size_t size);
// Returns a copy of src and frees old (after copying, so old may be src itself).
char* vlk_strdup_impl(const char* file, int line, char* old, const char* src);

// A non-null `old` is reported as a bug and left alone (not freed).
#define vlk_malloc(old, size) vlk_malloc_impl(__FILE__, __LINE__, (old), (size))
#define vlk_calloc(old, count, size) vlk_calloc_impl(__FILE__, __LINE__, (old), (count), (size))
#define vlk_realloc(ptr, size) vlk_realloc_impl(__FILE__, __LINE__, (ptr), (size))
#define vlk_strdup(old, src) vlk_strdup_impl(__FILE__, __LINE__, (old), (src))

// Frees the block and clears the pointer variable.
#define vlk_free(ptr)                                                                                              \
    do {                                                                                                           \
        std::free(ptr);                                                                                            \
        (ptr) = nullptr;                                                                                           \
    } while (0)
