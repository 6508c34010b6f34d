/*
 * Finds the code page of an encoding name, cuts raw file bytes into lines and converts the bytes
 * to UTF-8. Lines are cut on the undecoded bytes, in units of 1, 2 or 4 bytes, so cutting comes
 * before converting. A conversion goes from name to code page to UTF-16 to UTF-8; plain ASCII can
 * skip the last two steps, and bytes with no usable code page are copied without their zero bytes.
 * For many lines, a caller gets the line-end units and the conversion once and passes them in. The
 * name lookup keeps its last answer per thread, so it needs no lock.
 */
#include "vlkcommon/charset.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

#include "vlkcommon/alloc.h"
#include "vlkcommon/file_utf8.h"
#include "vlkcommon/report.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/utf16.h"

namespace {

// Searched in order: where a name appears twice (EUC-JP, ISO-2022-JP) the first entry wins.
constexpr encoding_entry_t ENCODINGS[] = {
    {0, "ANSI"},
    {37, "IBM037"},
    {437, "IBM437"},
    {500, "IBM500"},
    {708, "ASMO-708"},
    {709, nullptr},
    {710, nullptr},
    {720, "DOS-720"},
    {737, "IBM737"},
    {775, "IBM775"},
    {850, "IBM850"},
    {852, "IBM852"},
    {855, "IBM855"},
    {857, "IBM857"},
    {858, "IBM00858"},
    {860, "IBM860"},
    {861, "IBM861"},
    {862, "DOS-862"},
    {863, "IBM863"},
    {864, "IBM864"},
    {865, "IBM865"},
    {866, "CP866"},
    {869, "IBM869"},
    {870, "IBM870"},
    {874, "WINDOWS-874"},
    {875, "CP875"},
    {932, "SHIFT_JIS"},
    {936, "GB2312"},
    {949, "KS_C_5601-1987"},
    {950, "BIG5"},
    {1026, "IBM1026"},
    {1047, "IBM01047"},
    {1140, "IBM01140"},
    {1141, "IBM01141"},
    {1142, "IBM01142"},
    {1143, "IBM01143"},
    {1144, "IBM01144"},
    {1145, "IBM01145"},
    {1146, "IBM01146"},
    {1147, "IBM01147"},
    {1148, "IBM01148"},
    {1149, "IBM01149"},
    {1200, "UTF-16"},
    {1201, "UNICODEFFFE"},
    {1250, "WINDOWS-1250"},
    {1251, "WINDOWS-1251"},
    {1252, "WINDOWS-1252"},
    {1253, "WINDOWS-1253"},
    {1254, "WINDOWS-1254"},
    {1255, "WINDOWS-1255"},
    {1256, "WINDOWS-1256"},
    {1257, "WINDOWS-1257"},
    {1258, "WINDOWS-1258"},
    {1361, "JOHAB"},
    {10000, "MACINTOSH"},
    {10001, "X-MAC-JAPANESE"},
    {10002, "X-MAC-CHINESETRAD"},
    {10003, "X-MAC-KOREAN"},
    {10004, "X-MAC-ARABIC"},
    {10005, "X-MAC-HEBREW"},
    {10006, "X-MAC-GREEK"},
    {10007, "X-MAC-CYRILLIC"},
    {10008, "X-MAC-CHINESESIMP"},
    {10010, "X-MAC-ROMANIAN"},
    {10017, "X-MAC-UKRAINIAN"},
    {10021, "X-MAC-THAI"},
    {10029, "X-MAC-CE"},
    {10079, "X-MAC-ICELANDIC"},
    {10081, "X-MAC-TURKISH"},
    {10082, "X-MAC-CROATIAN"},
    {12000, "UTF-32"},
    {12001, "UTF-32BE"},
    {20000, "X-CHINESE_CNS"},
    {20001, "X-CP20001"},
    {20002, "X_CHINESE-ETEN"},
    {20003, "X-CP20003"},
    {20004, "X-CP20004"},
    {20005, "X-CP20005"},
    {20105, "X-IA5"},
    {20106, "X-IA5-GERMAN"},
    {20107, "X-IA5-SWEDISH"},
    {20108, "X-IA5-NORWEGIAN"},
    {20127, "US-ASCII"},
    {20261, "X-CP20261"},
    {20269, "X-CP20269"},
    {20273, "IBM273"},
    {20277, "IBM277"},
    {20278, "IBM278"},
    {20280, "IBM280"},
    {20284, "IBM284"},
    {20285, "IBM285"},
    {20290, "IBM290"},
    {20297, "IBM297"},
    {20420, "IBM420"},
    {20423, "IBM423"},
    {20424, "IBM424"},
    {20833, "X-EBCDIC-KOREANEXTENDED"},
    {20838, "IBM-THAI"},
    {20866, "KOI8-R"},
    {20871, "IBM871"},
    {20880, "IBM880"},
    {20905, "IBM905"},
    {20924, "IBM00924"},
    {20932, "EUC-JP"},
    {20936, "X-CP20936"},
    {20949, "X-CP20949"},
    {21025, "CP1025"},
    {21027, nullptr},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"},
    {29001, "X-EUROPA"},
    {38598, "ISO-8859-8-I"},
    {50220, "ISO-2022-JP"},
    {50221, "CSISO2022JP"},
    {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {50227, "X-CP50227"},
    {50229, nullptr},
    {50930, nullptr},
    {50931, nullptr},
    {50933, nullptr},
    {50935, nullptr},
    {50936, nullptr},
    {50937, nullptr},
    {50939, nullptr},
    {51932, "EUC-JP"},
    {51936, "EUC-CN"},
    {51949, "EUC-KR"},
    {51950, nullptr},
    {52936, "HZ-GB-2312"},
    {54936, "GB18030"},
    {57002, "X-ISCII-DE"},
    {57003, "X-ISCII-BE"},
    {57004, "X-ISCII-TA"},
    {57005, "X-ISCII-TE"},
    {57006, "X-ISCII-AS"},
    {57007, "X-ISCII-OR"},
    {57008, "X-ISCII-KA"},
    {57009, "X-ISCII-MA"},
    {57010, "X-ISCII-GU"},
    {57011, "X-ISCII-PA"},
    {65000, "UTF-7"},
    {65001, "UTF-8"},
    {0, nullptr},
};

// 141 named rows, 12 known by number only, and the closing entry.
static_assert(std::size(ENCODINGS) == 154);

constexpr char16_t REPLACEMENT_CHARACTER = 0xFFFD;

bool name_in(const char* name, std::initializer_list<const char*> names)
{
    for (const char* candidate : names) {
        if (std::strcmp(name, candidate) == 0)
            return true;
    }
    return false;
}

// UTF-16 and UTF-32 of either byte order are decoded here on every platform: MultiByteToWideChar
// does not take these code pages, so such files would otherwise convert to empty strings.
std::u16string decode_utf16(const unsigned char* p, size_t n, bool big_endian)
{
    std::u16string out;
    out.reserve(n / 2);
    // A last odd byte is left out: 5 bytes give two units. Surrogates are copied as they stand,
    // since the result is UTF-16 too, and a byte order mark stays in the text as U+FEFF.
    for (size_t i = 0; i + 1 < n; i += 2) {
        const unsigned hi = big_endian ? p[i] : p[i + 1];
        const unsigned lo = big_endian ? p[i + 1] : p[i];
        out.push_back(static_cast<char16_t>(hi << 8 | lo));
    }
    return out;
}

std::u16string decode_utf32(const unsigned char* p, size_t n, bool big_endian)
{
    std::u16string out;
    // A first guess only: characters above 0xFFFF take two units, so the string may still grow.
    // One to three bytes left at the end are dropped by the loop below.
    out.reserve(n / 4);
    for (size_t i = 0; i + 3 < n; i += 4) {
        const char32_t cp = big_endian ? (char32_t{p[i]} << 24 | char32_t{p[i + 1]} << 16 | char32_t{p[i + 2]} << 8 | p[i + 3])
                                       : (char32_t{p[i + 3]} << 24 | char32_t{p[i + 2]} << 16 | char32_t{p[i + 1]} << 8 | p[i]);
        // Surrogate values and values above 0x10FFFF are not characters in UTF-32. Each becomes
        // one U+FFFD, so that the text around it is kept.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(REPLACEMENT_CHARACTER);
        } else if (cp >= 0x10000) {
            // Splits the character into a surrogate pair. For U+1F600, v is 0xF600; its upper bits
            // 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::u16string code_page_to_utf16(unsigned code_page, const char* bytes, size_t n)
{
    // Plain char may be signed, and a byte of 0x80 or more would then spread its sign bit over the
    // whole value when the bytes are put together.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    switch (code_page) {
    case 1200:
        return decode_utf16(p, n, false);
    case 1201:
        return decode_utf16(p, n, true);
    case 12000:
        return decode_utf32(p, n, false);
    case 12001:
        return decode_utf32(p, n, true);
    default:
        return platform_to_utf16(code_page, bytes, n);
    }
}

// A terminated copy of the bytes without their zero bytes: a NUL in a line is left out so
// that what follows it stays in the text (a file line does not end at a NUL).
char* copy_without_nul(const char* bytes, size_t n)
{
    // Sized for the case where nothing is dropped, plus the terminator. With n = 0 the result is
    // an empty string, not null.
    char* out = static_cast<char*>(vlk_malloc(nullptr, n + 1));
    size_t kept = 0;
    for (size_t i = 0; i < n; i++) {
        if (bytes[i] != '\0')
            out[kept++] = bytes[i];
    }
    out[kept] = '\0';
    return out;
}

}  // namespace

std::span<const encoding_entry_t> encoding_table()
{
    return ENCODINGS;
}

namespace {

// The last name a thread looked up, and what it gave: a log check asks for the same name at
// every line. Plain arrays, so that the thread's exit runs no destructor.
constexpr size_t CODE_PAGE_CACHE_NAME = 32;
// The empty start value cannot be mistaken for a cached answer, because code_page_of deals with
// the empty name before it looks here.
thread_local char cached_name[CODE_PAGE_CACHE_NAME] = {};
// Holds a meaningful value only while cached_result is SUCCEED.
thread_local unsigned cached_code_page = 0;
thread_local int cached_result = FAIL;

int search_code_page(const char* encoding, unsigned* code_page);

}  // namespace

// Answers from the thread's cache when the name is the same as last time, else searches and
// remembers the outcome. On FAIL *code_page keeps what the caller had in it.
int code_page_of(const char* encoding, unsigned* code_page)
{
    if (encoding == nullptr)
        return FAIL;
    if (*encoding == '\0') {
        *code_page = 0;
        return SUCCEED;
    }
    const size_t length = std::strlen(encoding);
    // Names of 32 characters or more do not fit the cache with their terminator, so they are
    // searched at every call and leave the cached name alone.
    if (length >= CODE_PAGE_CACHE_NAME)
        return search_code_page(encoding, code_page);
    if (std::strcmp(cached_name, encoding) != 0) {
        // A failure is remembered as well, so an unknown name asked for again and again costs the
        // full search once. The result and the name must change together, or a later call would
        // get the answer of another name.
        cached_result = search_code_page(encoding, &cached_code_page);
        std::memcpy(cached_name, encoding, length + 1);
    }
    if (cached_result == SUCCEED)
        *code_page = cached_code_page;
    return cached_result;
}

namespace {

// Tries the whole table three times: by name, then by bare number, then by number after "cp". So
// "WINDOWS-1251", "1251" and "cp1251" all give 1251, while "CP1251" fails, since the comparison is
// case-sensitive and no row has that name.
int search_code_page(const char* encoding, unsigned* code_page)
{
    // Leaves out the closing row. "0" and "cp0" are still found, through the ANSI row at the
    // start.
    const std::span<const encoding_entry_t> rows(ENCODINGS, std::size(ENCODINGS) - 1);
    for (const auto& row : rows) {
        // Rows without a name must be skipped before strcmp, which cannot take null. They are
        // reached by number in the passes below, as "709" or "cp709".
        if (row.name != nullptr && std::strcmp(row.name, encoding) == 0) {
            *code_page = row.code_page;
            return SUCCEED;
        }
    }
    char number[32];
    for (const auto& row : rows) {
        // The number is turned into text and compared whole, rather than the name parsed as a
        // number, so "01251" or "1251x" does not match.
        std::snprintf(number, sizeof(number), "%u", row.code_page);
        if (std::strcmp(number, encoding) == 0) {
            *code_page = row.code_page;
            return SUCCEED;
        }
    }
    for (const auto& row : rows) {
        std::snprintf(number, sizeof(number), "cp%li", static_cast<long>(row.code_page));
        if (std::strcmp(number, encoding) == 0) {
            *code_page = row.code_page;
            return SUCCEED;
        }
    }
    return FAIL;
}

}  // namespace

size_t line_end_width_of(const char* encoding)
{
    // Every name of a wider unit starts with "U".
    if (encoding == nullptr || encoding[0] != 'U')
        return 1;
    return line_end_units_of(encoding).width;
}

line_end_units_t line_end_units_of(const char* encoding)
{
    if (encoding == nullptr)
        encoding = "";
    // The bytes are listed in the order they have in the file, so little-endian names have the
    // 0x0A first and big-endian names have it last.
    if (name_in(encoding, {"UNICODE", "UNICODELITTLE", "UTF-16", "UTF-16LE", "UTF16", "UTF16LE"}))
        return {2, {0x0A, 0x00}, {0x0D, 0x00}};
    if (name_in(encoding, {"UNICODEBIG", "UNICODEFFFE", "UTF-16BE", "UTF16BE"}))
        return {2, {0x00, 0x0A}, {0x00, 0x0D}};
    if (name_in(encoding, {"UTF-32", "UTF-32LE", "UTF32", "UTF32LE"}))
        return {4, {0x0A, 0x00, 0x00, 0x00}, {0x0D, 0x00, 0x00, 0x00}};
    if (name_in(encoding, {"UTF-32BE", "UTF32BE"}))
        return {4, {0x00, 0x00, 0x00, 0x0A}, {0x00, 0x00, 0x00, 0x0D}};
    // Every other name, UTF-8 included, is cut at single bytes. In UTF-8 this cannot split a
    // character, because the bytes of longer sequences are all 0x80 or more.
    return {1, {0x0A}, {0x0D}};
}

namespace {

// Loads one unit in the machine's own byte order, so the value is not the character's code and is
// good only for comparing with units loaded the same way. A big-endian UTF-16 LF (00 0A) reads as
// 0x0A00 on a little-endian machine, both in the text and in the units. memcpy is used because p
// need not be aligned.
template <size_t W>
uint32_t unit_at(const unsigned char* p)
{
    if constexpr (W == 1) {
        return p[0];
    } else if constexpr (W == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    } else {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
}

// The index of the first byte that is a or b, or n. One pass, sixteen bytes at a time where
// the processor has SSE2 (every x86-64 does): the C runtime's memchr is a byte loop on some
// systems, and two searches would each walk the line.
size_t first_of_two(const unsigned char* p, size_t n, unsigned char a, unsigned char b)
{
    // Shared by both loops: the second goes on where the first stopped, for the last 15 bytes at
    // most, or for all of them without SSE2.
    size_t i = 0;
#ifdef __SSE2__
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    // The bound keeps each 16-byte load inside the n bytes.
    for (; i + 16 <= n; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Gives one bit per byte, the lowest for the first byte, so the count of trailing zero
        // bits is the offset of the first match: hits of binary 101000 mean offset 3. The count is
        // undefined for 0, hence the test before it.
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, va), _mm_cmpeq_epi8(chunk, vb)));
        if (hits != 0)
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    for (; i < n; i++) {
        if (p[i] == a || p[i] == b)
            return i;
    }
    return n;
}

// The line end ends the line after it; a CR also takes an LF right after it.
template <size_t W>
size_t line_length_after_end(const unsigned char* p, size_t i, size_t whole, uint32_t lf, bool is_cr, bool* settled)
{
    // Counts the line end itself. For "ab\r\n" in one-byte units, i is 2 and count 3; an LF
    // follows within the 4 bytes, so the result is 4 and settled. For "ab\r" the count is also 3,
    // but no unit follows, so the result is not settled: an LF may still come with the next bytes.
    size_t count = i + W;
    if (!is_cr) {
        *settled = true;
        return count;
    }
    *settled = count < whole;
    if (count < whole && unit_at<W>(p + count) == lf)
        count += W;
    return count;
}

// Finds the first LF or CR unit and leaves it to line_length_after_end to count it. Without one,
// the result is all the whole units and *settled stays false, as more bytes could lengthen the
// line.
template <size_t W>
size_t line_length_in_units(const unsigned char* p, size_t n, const line_end_units_t& units, bool* settled)
{
    // Leaves out a unit that is cut off at the end: 7 bytes in 2-byte units count as 6.
    const size_t whole = n / W * W;
    const uint32_t lf = unit_at<W>(units.lf);
    const uint32_t cr = unit_at<W>(units.cr);
    *settled = false;
    if constexpr (W == 1) {
        const size_t i = first_of_two(p, whole, static_cast<unsigned char>(lf), static_cast<unsigned char>(cr));
        if (i == whole)
            return whole;
        return line_length_after_end<1>(p, i, whole, lf, p[i] == cr, settled);
    } else {
        // Steps by whole units, because the bytes of a line end may also appear across two
        // characters. In little-endian UTF-16, 41 0A 00 01 holds 0A 00 in the middle but is the
        // two units 0x0A41 and 0x0100.
        for (size_t i = 0; i < whole; i += W) {
            const uint32_t unit = unit_at<W>(p + i);
            if (unit == lf || unit == cr)
                return line_length_after_end<W>(p, i, whole, lf, unit == cr, settled);
        }
        return whole;
    }
}

}  // namespace

size_t encoded_line_length(const char* buf, size_t n, const line_end_units_t& units, bool* settled)
{
    const auto* p = reinterpret_cast<const unsigned char*>(buf);
    // Turns the width into a template argument once per call, so that the loops work with a fixed
    // unit size. A width other than 2 or 4 is treated as 1.
    switch (units.width) {
    case 2:
        return line_length_in_units<2>(p, n, units, settled);
    case 4:
        return line_length_in_units<4>(p, n, units, settled);
    default:
        return line_length_in_units<1>(p, n, units, settled);
    }
}

size_t encoded_line_length(const char* buf, size_t n, const char* encoding, bool* settled)
{
    // Most names have one-byte units, told without looking the name up.
    if (line_end_width_of(encoding) == 1) {
        static const line_end_units_t one_byte = {1, {0x0A}, {0x0D}};
        return encoded_line_length(buf, n, one_byte, settled);
    }
    return encoded_line_length(buf, n, line_end_units_of(encoding), settled);
}

// Reads up to size bytes, finds the line end in them and moves the file back to just after it.
// With the file at 100 and a 30-byte line, the read may go far past it, but the file is left at
// 130. This needs a file that can seek; one that cannot tell its position gives -1 before anything
// is read.
long long read_line_encoded(int fd, char* buf, size_t size, const char* encoding)
{
    const int64_t start = seek_utf8_fd(fd, 0, SEEK_CUR);
    if (start < 0)
        return -1;
    const long long got = read_utf8_fd(fd, buf, size);
    if (got <= 0)
        return got;

    bool settled = false;
    const size_t count = encoded_line_length(buf, static_cast<size_t>(got), encoding, &settled);
    // No read-ahead is kept between calls: the next line starts where this one ended.
    if (seek_utf8_fd(fd, start + static_cast<int64_t>(count), SEEK_SET) < 0)
        return -1;
    // A remainder shorter than one unit, such as a single byte in UTF-16, counts as 0. The caller
    // sees that as the end of the file, and the position stays before that remainder.
    return static_cast<long long>(count);
}

namespace {

// Code pages whose bytes 0x01 to 0x7F are those ASCII characters, whatever comes around them:
// text of such bytes alone is its own UTF-8. Not the EBCDIC pages, nor UTF-7, HZ and ISO-2022,
// where some ASCII bytes start sequences.
bool ascii_is_itself(unsigned code_page)
{
    // Leaving a code page out of this list costs only speed, as its text then takes the full
    // conversion. Adding one where an ASCII byte can mean something else would give wrong text.
    return code_page == CODE_PAGE_ACP || code_page == CODE_PAGE_UTF8 || code_page == 20127 ||
           (code_page >= 1250 && code_page <= 1258) || (code_page >= 28591 && code_page <= 28605);
}

// Whether every byte is 0x01 to 0x7F, eight at a time.
bool plain_ascii(const char* bytes, size_t n)
{
    // Subtracting 1 from a zero byte sets its high bit, and ~word keeps that bit only where the
    // byte had none before. 0x00 becomes 0xFF & 0xFF, with the high bit set; 0x41 becomes 0x40 &
    // 0xBE, which is 0. A borrow into the next byte can start only at a zero byte, so it never
    // spoils a word that has none.
    constexpr uint64_t HIGH = 0x8080808080808080ULL;
    constexpr uint64_t ONES = 0x0101010101010101ULL;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof(word));
        // A high bit set, or a zero byte.
        if (((word | ((word - ONES) & ~word)) & HIGH) != 0)
            return false;
    }
    // Checks the last 7 bytes at most one by one. An empty text passes as plain.
    for (; i < n; i++) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0 || c >= 0x80)
            return false;
    }
    return true;
}

}  // namespace

std::string convert_to_utf8_text(const char* bytes, size_t n, const char* encoding)
{
    unsigned code_page = 0;
    // The order matters: code_page holds a found value only after SUCCEED. A null encoding fails
    // the lookup, so its bytes are copied too.
    if (code_page_of(encoding, &code_page) != SUCCEED || !code_page_converts(code_page)) {
        std::string out(bytes, n);
        std::erase(out, '\0');
        return out;
    }
    // No zero bytes have to be removed here, because plain_ascii refuses a text that contains one.
    if (ascii_is_itself(code_page) && plain_ascii(bytes, n))
        return std::string(bytes, n);

    common_report(LOGLVL_DEBUG, "convert_to_utf8() in_size:%d encoding:'%s' codepage:%u", static_cast<int>(n),
                  encoding, code_page);

    std::u16string wide = code_page_to_utf16(code_page, bytes, n);
    // Must come before the next call, which gets a bare pointer and no length: a zero unit left in
    // the text would look like its end, and the rest of the line would be lost.
    std::erase(wide, u'\0');
    std::string utf8 = utf16_to_utf8(wide.c_str());
    std::erase(utf8, '\0');

    common_report(LOGLVL_DEBUG, "convert_to_utf8() utf8_size:%d utf8_string:'%s'", static_cast<int>(utf8.size()),
                  utf8.c_str());
    return utf8;
}

char* convert_to_utf8(const char* bytes, size_t n, const char* encoding)
{
    // The conversion works in a string; the copy after it gives the caller a block from malloc
    // that can be freed as such.
    const std::string text = convert_to_utf8_text(bytes, n, encoding);
    return copy_without_nul(text.data(), text.size());
}

namespace {

// Appends the stretches between zero bytes whole instead of byte by byte: "ab", NUL, "cd" takes
// two appends and gives "abcd". The bytes must not lie inside *out, which is cleared before they
// are read.
void assign_without_nul(const char* bytes, size_t n, std::string* out)
{
    out->clear();
    const char* end = bytes + n;
    for (const char* p = bytes; p < end;) {
        const auto* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
        // Without a further zero byte the stretch runs to the end, and the loop stops after it.
        const char* stop = nul != nullptr ? nul : end;
        out->append(p, static_cast<size_t>(stop - p));
        p = stop + 1;
    }
}

}  // namespace

utf8_conversion_t utf8_conversion_of(const char* encoding)
{
    // A null name is held as an empty one, so that the debug message has text to print. The lookup
    // below still gets the null and fails, which leaves converts false.
    utf8_conversion_t conversion{encoding != nullptr ? encoding : "", 0, false, false};
    conversion.converts = code_page_of(encoding, &conversion.code_page) == SUCCEED &&
                          code_page_converts(conversion.code_page);
    // Stays false when the code page is not converted, even though plain ASCII is kept then too;
    // utf8_kept_as_is therefore tests both fields.
    conversion.ascii_as_is = conversion.converts && ascii_is_itself(conversion.code_page);
    return conversion;
}

void convert_to_utf8_into(const utf8_conversion_t& conversion, const char* bytes, size_t n, std::string* out)
{
    if (!conversion.converts) {
        assign_without_nul(bytes, n, out);
        return;
    }
    // Asked once: the messages' arguments cost a call per line each even when not written.
    const bool debug = common_report_enabled(LOGLVL_DEBUG);
    if (debug)
        common_report(LOGLVL_DEBUG, "convert_to_utf8() in_size:%d encoding:'%s' codepage:%u", static_cast<int>(n),
                      conversion.encoding, conversion.code_page);
    if (conversion.ascii_as_is && plain_ascii(bytes, n)) {
        out->assign(bytes, n);
    } else {
        // The long way, for text with non-ASCII or zero bytes and for code pages where ASCII bytes
        // may have another meaning. The result is copied into *out rather than moved, so that *out
        // can go on using its own buffer for the next line.
        std::u16string wide = code_page_to_utf16(conversion.code_page, bytes, n);
        std::erase(wide, u'\0');
        const std::string utf8 = utf16_to_utf8(wide.c_str());
        assign_without_nul(utf8.data(), utf8.size(), out);
    }
    if (debug)
        common_report(LOGLVL_DEBUG, "convert_to_utf8() utf8_size:%d utf8_string:'%s'", static_cast<int>(out->size()),
                      out->c_str());
}

bool utf8_kept_as_is(const utf8_conversion_t& conversion, const char* bytes, size_t n)
{
    // The ASCII test is needed for unconverted bytes as well, since zero bytes are dropped from
    // them. False does not prove a change: an unconverted byte 0xE9 is copied as it is, yet gives
    // false here.
    return (conversion.ascii_as_is || !conversion.converts) && plain_ascii(bytes, n);
}
