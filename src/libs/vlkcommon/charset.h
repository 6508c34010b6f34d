#pragma once

#include <cstddef>
#include <span>
#include <string>

// Encoding names, their code pages, reading lines per encoding and converting them to UTF-8.
// Encoding names are compared exactly (case-sensitive).

struct encoding_entry_t {
    unsigned code_page;
    const char* name;  // nullptr for the code pages known by number only
};

// The table searched by code_page_of, in order, with its closing (0, nullptr) entry.
std::span<const encoding_entry_t> encoding_table();

// SUCCEED with the code page, or FAIL when the name is unknown. The empty name is 0 (ANSI).
int code_page_of(const char* encoding, unsigned* code_page);

// Line-end units of an encoding: UTF-16 and UTF-32 names split lines in 2- and 4-byte units.
struct line_end_units_t {
    size_t width;
    unsigned char lf[4];
    unsigned char cr[4];
};

line_end_units_t line_end_units_of(const char* encoding);
// The width alone, which is 1 for most names.
size_t line_end_width_of(const char* encoding);

// Reads the next line into buf (at most size bytes) and leaves the file positioned after it.
// Returns the line's bytes, its line end included (CR LF, LF or a lone CR); a longer line
// comes in pieces of size bytes. 0 at end of file, -1 on a read or seek error.
long long read_line_encoded(int fd, char* buf, size_t size, const char* encoding);

// The length of the line at the start of n bytes as read_line_encoded splits it: up to and
// including the first LF, CR LF or lone CR, else the whole units of the n bytes. *settled
// tells whether bytes after the n could not change it (a line end that is not a CR in the
// last unit).
size_t encoded_line_length(const char* buf, size_t n, const char* encoding, bool* settled);

// The same with the units of the encoding looked up once, for many lines.
size_t encoded_line_length(const char* buf, size_t n, const line_end_units_t& units, bool* settled);

// True when this platform converts the code page; the bytes of others are copied unconverted,
// as for unknown encoding names.
bool code_page_converts(unsigned code_page);

// The platform's conversion of n bytes of a code page to UTF-16 (MultiByteToWideChar on
// Windows, iconv on Linux); empty when it yields no characters.
std::u16string platform_to_utf16(unsigned code_page, const char* bytes, size_t n);

// A new terminated UTF-8 string (free with vlk_free or free). An unknown encoding gives a copy
// of the bytes, an unconvertible text an empty string. NUL characters (zero bytes, or zero
// units of UTF-16 and UTF-32) are left out and everything after them kept, so the string holds
// the whole line.
char* convert_to_utf8(const char* bytes, size_t n, const char* encoding);
// The same as a string.
std::string convert_to_utf8_text(const char* bytes, size_t n, const char* encoding);

// An encoding looked up once for converting many lines with convert_to_utf8_into.
struct utf8_conversion_t {
    const char* encoding;  // the name, held by the caller
    unsigned code_page;
    bool converts;      // false: the bytes are copied unconverted, as for an unknown name
    bool ascii_as_is;   // text of ASCII characters only converts to itself
};

utf8_conversion_t utf8_conversion_of(const char* encoding);

// What convert_to_utf8 gives for the bytes, in *out (replacing what it held, so that one
// string serves a whole file without an allocation per line), with the same debug messages.
void convert_to_utf8_into(const utf8_conversion_t& conversion, const char* bytes, size_t n, std::string* out);

// True when convert_to_utf8_into gives the bytes as they are: ASCII without NUL characters,
// in an encoding that keeps ASCII or copies bytes unconverted.
bool utf8_kept_as_is(const utf8_conversion_t& conversion, const char* bytes, size_t n);
