#pragma once

#include <cstdarg>
#include <cstddef>

// printf-style formatting into bounded buffers and new heap strings. Heap
// strings come from the vlk_ allocation wrappers; free them with vlk_free or free.

// Formats into buf (size at least 1), always terminated; text that does not fit is cut.
// Returns the number of bytes stored, at most size - 1.
size_t vformat_bounded(char* buf, size_t size, const char* fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
size_t format_bounded(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// A new heap string with the whole formatted text. `old` (when not null) is freed after
// formatting, so it may be one of the arguments.
char* vformat_alloc(char* old, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
char* format_alloc(char* old, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// str + add in a new heap string; str is freed. A null add returns str unchanged, a null str
// returns a copy of add.
char* concat_alloc(char* str, const char* add);

// Appends the formatted text to str as concat_alloc does.
char* concat_format_alloc(char* str, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
