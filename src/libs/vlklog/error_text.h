#pragma once

// Error numbers as text. Each helper returns its own 1024-byte buffer (one per thread),
// overwritten by the helper's next call on that thread: use the text at once.

constexpr int ERROR_TEXT_SIZE = 1024;

// "[%d] %s": a C library error number and its standard description.
const char* errno_text(int errnum);

// "[0x%08lX] " and the system's message for an operating-system error code, without
// trailing blanks, carriage returns or line feeds; "unable to find message text [0x%08lX]"
// with the lookup's own error when the system has no message for the code.
const char* system_error_text(unsigned long code);

// The same, with the message taken from the message table of an already loaded module
// (UTF-16 module name); "unable to find message text: " and the lookup error otherwise.
const char* module_error_text(unsigned long code, const char16_t* module_name);
