/*
 * Converts code-page text to UTF-16 and UTF-16 back to UTF-8. The inbound functions all end in
 * to_utf16_n, which decodes UTF-8 and the ANSI page itself and gives other pages to iconv.
 * Malformed input becomes U+FFFD rather than an error, while a null text or a page without an
 * iconv name gives an empty string.
 */
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "vlkcommon/posix/iconv_names.h"
#include "vlkcommon/utf16.h"
#include "vlkcommon/utf8.h"

namespace {

constexpr char16_t REPLACEMENT_CHARACTER = UNICODE_REPLACEMENT;

// Decodes UTF-8 as Windows does: each maximal invalid subsequence becomes one U+FFFD.
std::u16string decode_utf8(const char* p, size_t n)
{
    std::u16string out;
    out.reserve(n);
    std::string_view rest(p, n);
    while (!rest.empty()) {
        size_t length;
        char32_t cp;
        utf8_decode(rest, &length, &cp);
        rest.remove_prefix(length);
        if (cp >= 0x10000) {
            // U+1F600 becomes 0xF600 here; its upper bits 0x3D give 0xD83D and its lower ten bits
            // 0x200 give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

void append_utf16le(std::u16string* out, const char* p, const char* end)
{
    for (; p + 1 < end; p += 2)
        out->push_back(static_cast<char16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8));
}

std::u16string convert_with_iconv(unsigned code_page, const char* text, size_t n)
{
    const char* name = iconv_name_of(code_page);
    if (name == nullptr)
        return {};
    // Naming the byte order keeps iconv from writing a byte order mark and matches what
    // append_utf16le reads.
    iconv_t cd = iconv_open("UTF-16LE", name);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};

    std::u16string out;
    char chunk[2048];
    char* in = const_cast<char*>(text);
    size_t in_left = n;
    bool flushing = false;
    for (;;) {
        char* dst = chunk;
        size_t dst_left = sizeof(chunk);
        // The final call with no input flushes what stateful and combining pages (1258,
        // ISO-2022) still hold back: without it their last character is lost.
        const size_t rc = flushing ? iconv(cd, nullptr, nullptr, &dst, &dst_left) : iconv(cd, &in, &in_left, &dst, &dst_left);
        // errno is saved before the append, whose allocation could change it.
        const int error = rc == static_cast<size_t>(-1) ? errno : 0;
        append_utf16le(&out, chunk, dst);
        // The chunk was full. iconv has already advanced in and in_left, so the next pass resumes
        // there with an empty chunk.
        if (error == E2BIG)
            continue;
        if (!flushing && (error == EILSEQ || error == EINVAL) && in_left > 0) {
            // An invalid or cut-off sequence: one replacement per byte, as the system tables do.
            out.push_back(REPLACEMENT_CHARACTER);
            in++;
            in_left--;
            continue;
        }
        // Input ends with one flushing pass, repeated only while the chunk overflows; any other
        // error ends the conversion with the text gathered so far.
        if (flushing || error != 0)
            break;
        flushing = true;
    }
    iconv_close(cd);
    return out;
}

void append_utf8(std::string* out, char32_t cp)
{
    char bytes[UTF8_MAX_SEQUENCE];
    out->append(bytes, utf8_encode(cp, bytes));
}

bool is_high_surrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool is_low_surrogate(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

std::u16string to_utf16_n(unsigned code_page, const char* text, size_t n)
{
    if (text == nullptr)
        return {};
    if (code_page == CODE_PAGE_UTF8 || code_page == CODE_PAGE_ACP)
        return decode_utf8(text, n);
    return convert_with_iconv(code_page, text, n);
}

std::u16string to_utf16(unsigned code_page, const char* text)
{
    if (text == nullptr)
        return {};
    return to_utf16_n(code_page, text, std::strlen(text));
}

std::u16string utf8_to_utf16(const char* text)
{
    return to_utf16(CODE_PAGE_UTF8, text);
}

std::u16string acp_to_utf16(const char* text)
{
    return to_utf16(CODE_PAGE_ACP, text);
}

std::string utf16_to_utf8(const char16_t* text)
{
    std::string out;
    if (text == nullptr)
        return out;
    for (const char16_t* p = text; *p != u'\0'; p++) {
        // Reading p[1] stays in bounds: p[0] is not the terminator, so p[1] is at worst the
        // terminator itself.
        if (is_high_surrogate(p[0]) && is_low_surrogate(p[1])) {
            append_utf8(&out, 0x10000 + ((static_cast<char32_t>(p[0]) - 0xD800) << 10) + (p[1] - 0xDC00));
            p++;
        } else if (is_high_surrogate(*p) || is_low_surrogate(*p)) {
            append_utf8(&out, REPLACEMENT_CHARACTER);
        } else {
            append_utf8(&out, *p);
        }
    }
    return out;
}

char* utf16_to_utf8_buf(const char16_t* text, char* buf, size_t size)
{
    if (size == 0)
        return buf;
    const std::string utf8 = utf16_to_utf8(text);
    // The terminator needs a byte too, so 5 bytes of text require size 6. Text that does not fit
    // gives an empty string, not a cut one that could end inside a character.
    if (text == nullptr || utf8.size() >= size) {
        buf[0] = '\0';
        return buf;
    }
    std::memcpy(buf, utf8.c_str(), utf8.size() + 1);
    return buf;
}
