/*
 * Turns error numbers into text through one helper, describe, which overload resolution fits to
 * either form of strerror_r. The public functions put the number in front of the description. Each
 * keeps its own buffer, so a text from errno_text survives a call to system_error_text on the same
 * thread.
 */
#include "vlklog/error_text.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "vlkcommon/utf16.h"

namespace {

// Both flavours of strerror_r, so the code does not depend on which one the C library has.
[[maybe_unused]] const char* strerror_result(int result, const char* buf)
{
    return result == 0 ? buf : "Unknown error";
}
// The GNU form may return a constant string and leave the buffer untouched, so the returned
// pointer is the one to use.
[[maybe_unused]] const char* strerror_result(const char* result, const char*)
{
    return result;
}

const char* describe(int errnum, char* buf, size_t size)
{
    return strerror_result(::strerror_r(errnum, buf, size), buf);
}

} // namespace

const char* errno_text(int errnum)
{
    static thread_local char text[ERROR_TEXT_SIZE];
    char description[256];
    std::snprintf(text, sizeof(text), "[%d] %s", errnum, describe(errnum, description, sizeof(description)));
    return text;
}

// On this platform the codes are errno values.
const char* system_error_text(unsigned long code)
{
    static thread_local char text[ERROR_TEXT_SIZE];
    char description[256];
    std::snprintf(text, sizeof(text), "[0x%08lX] %s", code,
                  describe(static_cast<int>(code), description, sizeof(description)));
    return text;
}

const char* module_error_text(unsigned long code, const char16_t* module_name)
{
    static thread_local char text[ERROR_TEXT_SIZE];
    std::snprintf(text, sizeof(text), "[0x%08lX] unable to find message text: module \"%s\" has no message table on this platform",
                  code, utf16_to_utf8(module_name).c_str());
    return text;
}
