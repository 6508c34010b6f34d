/*
 * Wraps the C allocation calls in a retry loop, so that callers need no null check: a function
 * hands back the first block it gets, and when the attempts run out it ends in out_of_memory,
 * which does not return. The old pointer is treated differently by each: malloc and calloc just
 * report it, realloc resizes it, and strdup frees it once the copy is made.
 */
#include "vlkcommon/alloc.h"

#include <cstring>

#include "vlkcommon/report.h"

namespace {

constexpr int ALLOC_ATTEMPTS = 10;

// Being [[noreturn]], it lets the wrappers end after their loop without a return statement.
[[noreturn]] void out_of_memory(const char* file, int line, const char* function, size_t size)
{
    common_report(LOGLVL_CRITICAL, "[file:%s,line:%d] %s: out of memory. Requested %u bytes.", file, line,
                  function, static_cast<unsigned>(size));
    std::exit(-1);
}

void report_old_pointer(const char* file, int line, const char* function)
{
    common_report(LOGLVL_CRITICAL,
                  "[file:%s,line:%d] %s: allocating already allocated memory. Please report this to Velkor developers.",
                  file, line, function);
}

// The C library may answer a request for zero bytes with null, which the retry loops would take
// for a failure.
size_t at_least_one(size_t n)
{
    return n == 0 ? 1 : n;
}

}  // namespace

void* vlk_malloc_impl(const char* file, int line, void* old, size_t size)
{
    if (old != nullptr)
        report_old_pointer(file, line, "vlk_malloc");
    for (int attempt = 0; attempt < ALLOC_ATTEMPTS; attempt++) {
        if (void* ptr = std::malloc(at_least_one(size)); ptr != nullptr)
            return ptr;
    }
    out_of_memory(file, line, "vlk_malloc", size);
}

void* vlk_calloc_impl(const char* file, int line, void* old, size_t count, size_t size)
{
    if (old != nullptr)
        report_old_pointer(file, line, "vlk_calloc");
    for (int attempt = 0; attempt < ALLOC_ATTEMPTS; attempt++) {
        if (void* ptr = std::calloc(at_least_one(count), at_least_one(size)); ptr != nullptr)
            return ptr;
    }
    out_of_memory(file, line, "vlk_calloc", count * size);
}

void* vlk_realloc_impl(const char* file, int line, void* ptr, size_t size)
{
    // A failed realloc leaves the old block intact, so retrying with the same pointer is safe.
    for (int attempt = 0; attempt < ALLOC_ATTEMPTS; attempt++) {
        // A realloc to size 0 may free the block and return null, and the next attempt would then
        // use a freed pointer; at_least_one keeps that from happening.
        if (void* moved = std::realloc(ptr, at_least_one(size)); moved != nullptr)
            return moved;
    }
    out_of_memory(file, line, "vlk_realloc", size);
}

char* vlk_strdup_impl(const char* file, int line, char* old, const char* src)
{
    const size_t size = std::strlen(src) + 1;
    for (int attempt = 0; attempt < ALLOC_ATTEMPTS; attempt++) {
        if (auto* copy = static_cast<char*>(std::malloc(size)); copy != nullptr) {
            std::memcpy(copy, src, size);
            std::free(old);
            return copy;
        }
    }
    out_of_memory(file, line, "vlk_strdup", size);
}
