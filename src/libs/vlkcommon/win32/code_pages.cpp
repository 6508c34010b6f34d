#include "vlkcommon/charset.h"
#include "vlkcommon/utf16.h"

// Windows converts every code page it has installed; MultiByteToWideChar yields no text for
// the others, which then convert to an empty string.
bool code_page_converts(unsigned /*code_page*/)
{
    return true;
}

std::u16string platform_to_utf16(unsigned code_page, const char* bytes, size_t n)
{
    return to_utf16_n(code_page, bytes, n);  // MultiByteToWideChar, no flags
}
