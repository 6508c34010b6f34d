#include "vlklog/error_text.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "vlkcommon/utf16.h"
#include "vlkcommon/win32/wide.h"

namespace {

constexpr DWORD MESSAGE_CHARS = 1024;
// Messages may refer to inserts up to %99; each one is given as null.
constexpr size_t MAX_INSERTS = 99;

void trim_message_end(char* text)
{
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\r' || text[length - 1] == '\n'))
        text[--length] = '\0';
}

// Converts the message after the "[0x...] " prefix at `offset`; empty when it does not fit.
void store_message(char* text, size_t offset, const wchar_t* message)
{
    utf16_to_utf8_buf(reinterpret_cast<const char16_t*>(message), text + offset, ERROR_TEXT_SIZE - offset);
    trim_message_end(text);
}

} // namespace

const char* errno_text(int errnum)
{
    static thread_local char text[ERROR_TEXT_SIZE];
    std::snprintf(text, sizeof(text), "[%d] %s", errnum, std::strerror(errnum));
    return text;
}

const char* system_error_text(unsigned long code)
{
    static thread_local char text[ERROR_TEXT_SIZE];
    const size_t offset = static_cast<size_t>(std::snprintf(text, sizeof(text), "[0x%08lX] ", code));
    wchar_t message[MESSAGE_CHARS];
    // Without IGNORE_INSERTS a message with %1 would read arguments that are not there.
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, LANG_USER_DEFAULT,
                       message, MESSAGE_CHARS, nullptr) == 0) {
        std::snprintf(text + offset, sizeof(text) - offset, "unable to find message text [0x%08lX]", GetLastError());
        return text;
    }
    store_message(text, offset, message);
    return text;
}

const char* module_error_text(unsigned long code, const char16_t* module_name)
{
    static thread_local char text[ERROR_TEXT_SIZE];
    text[0] = '\0';
    const size_t offset = static_cast<size_t>(std::snprintf(text, sizeof(text), "[0x%08lX] ", code));
    // Only a module that is already loaded: a null handle would make the lookup search the
    // executable's own table instead.
    HMODULE module = GetModuleHandleW(as_wide(module_name));
    if (module == nullptr) {
        const DWORD error = GetLastError();
        std::snprintf(text + offset, sizeof(text) - offset, "unable to find message text: %s", system_error_text(error));
        return text;
    }
    DWORD_PTR inserts[MAX_INSERTS] = {};
    wchar_t message[MESSAGE_CHARS];
    if (FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, code, LANG_USER_DEFAULT,
                       message, MESSAGE_CHARS, reinterpret_cast<va_list*>(inserts)) == 0) {
        const DWORD error = GetLastError();
        std::snprintf(text + offset, sizeof(text) - offset, "unable to find message text: %s", system_error_text(error));
        return text;
    }
    store_message(text, offset, message);
    return text;
}
