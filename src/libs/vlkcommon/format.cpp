#include "vlkcommon/format.h"

#include <cstdio>
#include <cstring>

#include "vlkcommon/alloc.h"

namespace {

constexpr size_t FORMAT_ALLOC_START_SIZE = 1024;
// A negative result from the C library is an encoding error, not a size hint; growing the
// buffer cannot cure it, so the guessing stops here and the text stored so far is kept.
constexpr size_t FORMAT_ALLOC_GUESS_LIMIT = 1024 * 1024;

}  // namespace

size_t vformat_bounded(char* buf, size_t size, const char* fmt, va_list args)
{
    if (size == 0)
        return 0;
    buf[0] = '\0';
    const int n = std::vsnprintf(buf, size, fmt, args);
    if (n < 0) {
        // Cut short by an encoding error: keep what was stored.
        buf[size - 1] = '\0';
        return std::strlen(buf);
    }
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

size_t format_bounded(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const size_t n = vformat_bounded(buf, size, fmt, args);
    va_end(args);
    return n;
}

char* vformat_alloc(char* old, const char* fmt, va_list args)
{
    size_t size = FORMAT_ALLOC_START_SIZE;
    char* text = nullptr;
    for (;;) {
        text = static_cast<char*>(vlk_malloc(nullptr, size));
        text[0] = '\0';
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(text, size, fmt, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < size)
            break;
        if (n < 0 && size >= FORMAT_ALLOC_GUESS_LIMIT) {
            text[size - 1] = '\0';
            break;
        }
        std::free(text);
        size = n >= 0 ? static_cast<size_t>(n) + 1 : size * 3 / 2 + 1;
    }
    std::free(old);
    return text;
}

char* format_alloc(char* old, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char* text = vformat_alloc(old, fmt, args);
    va_end(args);
    return text;
}

char* concat_alloc(char* str, const char* add)
{
    if (add == nullptr)
        return str;
    if (str == nullptr)
        return vlk_strdup(nullptr, add);
    // A fresh block rather than realloc: add may point into str.
    const size_t len = std::strlen(str);
    const size_t add_len = std::strlen(add);
    auto* joined = static_cast<char*>(vlk_malloc(nullptr, len + add_len + 1));
    std::memcpy(joined, str, len);
    std::memcpy(joined + len, add, add_len + 1);
    std::free(str);
    return joined;
}

char* concat_format_alloc(char* str, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char* formatted = vformat_alloc(nullptr, fmt, args);
    va_end(args);
    str = concat_alloc(str, formatted);
    std::free(formatted);
    return str;
}
