#include "vlkjson/json.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "vlkcommon/alloc.h"
#include "vlkcommon/console.h"
#include "vlkcommon/format.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/str_util.h"
#include "vlkcommon/utf8.h"

namespace {

// Capacity that a builder without room grows from.
constexpr size_t JSON_GROW_START = 1024;
// Names are compared through a buffer of this size: longer names are compared cut.
constexpr size_t JSON_NAME_BUFFER_SIZE = 2048;

// Active-checks threads and discovery items parse and build at the same time, and each must
// see the text of its own failure.
thread_local char last_error[JSON_ERROR_SIZE];

__attribute__((format(printf, 1, 2))) void set_last_error(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vformat_bounded(last_error, sizeof(last_error), fmt, args);
    va_end(args);
}

// ---------------------------------------------------------------------------------------------
// Builder

// Makes room for `request` bytes (terminator included) at j->text.
void reserve(json_builder_t* j, size_t request)
{
    if (j->text == nullptr) {
        if (request <= JSON_INLINE_SIZE) {
            j->text = j->inline_buffer;
            j->capacity = JSON_INLINE_SIZE;
        } else {
            j->text = static_cast<char*>(vlk_malloc(nullptr, request));
            j->capacity = request;
        }
        return;
    }
    if (request <= j->capacity)
        return;

    size_t capacity = j->capacity;
    while (capacity < request)
        capacity = capacity == 0 ? JSON_GROW_START : (capacity > SIZE_MAX / 2 ? request : capacity * 2);

    if (j->text == j->inline_buffer) {
        char* heap = static_cast<char*>(vlk_malloc(nullptr, capacity));
        std::memcpy(heap, j->inline_buffer, j->length + 1);
        j->text = heap;
    } else {
        j->text = static_cast<char*>(vlk_realloc(j->text, capacity));
    }
    j->capacity = capacity;
}

// Moves the tail (the closing brackets of the open containers and the terminator) back by
// `size` bytes and returns the gap at the insertion point.
char* open_gap(json_builder_t* j, size_t size)
{
    reserve(j, j->length + size + 1);
    char* at = j->text + j->insert_offset;
    std::memmove(at + size, at, j->length - j->insert_offset + 1);
    j->length += size;
    return at;
}

// Two-character escapes; 0 for bytes written as they are or as \u00XX.
char short_escape(unsigned char c)
{
    switch (c) {
    case '\b':
        return 'b';
    case '\t':
        return 't';
    case '\n':
        return 'n';
    case '\f':
        return 'f';
    case '\r':
        return 'r';
    case '"':
        return '"';
    case '/':
        return '/';
    case '\\':
        return '\\';
    default:
        return 0;
    }
}

// Every text enters a document here, so this is where bytes that are not UTF-8 are replaced: a
// strict reader refuses the whole document for one invalid sequence. Each maximal invalid
// subpart becomes one U+FFFD; valid characters of 128 and above pass unchanged.
constexpr char REPLACEMENT_UTF8[] = "\xEF\xBF\xBD";
constexpr size_t REPLACEMENT_UTF8_SIZE = sizeof(REPLACEMENT_UTF8) - 1;

size_t escaped_size(const char* text)
{
    size_t size = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto c = static_cast<unsigned char>(rest[0]);
        size_t length = 1;
        if (short_escape(c) != 0) {
            size += 2;
        } else if (c < 32) {
            size += 6;
        } else if (c < 0x80) {
            size++;
        } else {
            char32_t cp;
            size += utf8_decode(rest, &length, &cp) ? length : REPLACEMENT_UTF8_SIZE;
        }
        rest.remove_prefix(length);
    }
    return size;
}

char* write_escaped(char* out, const char* text)
{
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto c = static_cast<unsigned char>(rest[0]);
        size_t length = 1;
        if (char e = short_escape(c); e != 0) {
            *out++ = '\\';
            *out++ = e;
        } else if (c < 32) {
            std::memcpy(out, "\\u00", 4);
            out[4] = hex_digit_of(c >> 4);
            out[5] = hex_digit_of(c & 0x0f);
            out += 6;
        } else if (c < 0x80) {
            *out++ = static_cast<char>(c);
        } else {
            char32_t cp;
            if (utf8_decode(rest, &length, &cp)) {
                std::memcpy(out, rest.data(), length);
                out += length;
            } else {
                std::memcpy(out, REPLACEMENT_UTF8, REPLACEMENT_UTF8_SIZE);
                out += REPLACEMENT_UTF8_SIZE;
            }
        }
        rest.remove_prefix(length);
    }
    return out;
}

char* write_quoted(char* out, const char* text)
{
    *out++ = '"';
    out = write_escaped(out, text);
    *out++ = '"';
    return out;
}

char* write_tabs(char* out, int depth)
{
    std::memset(out, '\t', static_cast<size_t>(depth));
    return out + depth;
}

void add_container(json_builder_t* j, const char* name, char open, char close)
{
    const size_t size = (j->need_comma ? 1 : 0) + (j->depth > 0 ? 1 : 0) + static_cast<size_t>(j->depth) +
                        (name != nullptr ? escaped_size(name) + 3 : 0) + 2;
    char* p = open_gap(j, size);
    if (j->need_comma)
        *p++ = ',';
    if (j->depth > 0)
        *p++ = '\n';
    p = write_tabs(p, j->depth);
    if (name != nullptr) {
        p = write_quoted(p, name);
        *p++ = ':';
    }
    *p++ = open;
    *p = close;
    j->insert_offset = static_cast<size_t>(p - j->text);
    j->depth++;
    j->need_comma = 0;
}

// ---------------------------------------------------------------------------------------------
// Parser

bool is_json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Removes white space outside strings. A backslash travels with the character after it, so an
// escaped quotation mark does not end a string.
void compact(char* text)
{
    char* out = text;
    bool in_string = false;
    const char* in = text;
    while (*in != '\0') {
        const char c = *in;
        if (c == '\\') {
            *out++ = *in++;
            if (*in != '\0')
                *out++ = *in++;
            continue;
        }
        if (c == '"')
            in_string = !in_string;
        else if (!in_string && is_json_space(c)) {
            in++;
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

// The closing bracket that pairs with the opening one at p, or null.
const char* find_matching_bracket(const char* p)
{
    if (*p != '{' && *p != '[')
        return nullptr;
    const char counterpart = *p == '{' ? '}' : ']';
    int depth = 0;
    bool in_string = false;
    for (; *p != '\0'; p++) {
        const char c = *p;
        if (c == '"') {
            in_string = !in_string;
        } else if (in_string) {
            if (c == '\\') {
                if (p[1] == '\0')
                    return nullptr;
                p++;
            }
        } else if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            if (depth == 1)
                return c == counterpart ? p : nullptr;
            depth--;
        }
    }
    return nullptr;
}

void unknown_escape()
{
    console_error("ERROR [file:%s,line:%d] Something impossible has just happened.", __FILE__, __LINE__);
}

// The four hexadecimal digits after the 'u' at p, or -1 when they are not all there (the scan
// stops at the terminator).
long hex4_value(const char* p)
{
    long value = 0;
    for (int i = 1; i <= 4; i++) {
        const int digit = hex_value_of(p[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

bool is_high_surrogate(long unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(long unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Decodes the \u escape whose 'u' is at p, together with the low half that must follow a high
// surrogate. Invalid: fewer than four hexadecimal digits, a surrogate half without its partner
// or in the wrong order, and \u0000, which a terminated text cannot hold. On success *last is
// the escape's final character.
bool decode_unicode_escape(const char* p, char32_t* cp, const char** last)
{
    const long unit = hex4_value(p);
    if (unit <= 0 || is_low_surrogate(unit))
        return false;
    if (!is_high_surrogate(unit)) {
        *cp = static_cast<char32_t>(unit);
        *last = p + 4;
        return true;
    }
    if (p[5] != '\\' || p[6] != 'u')
        return false;
    const long low = hex4_value(p + 6);
    if (!is_low_surrogate(low))
        return false;
    *cp = static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    *last = p + 10;
    return true;
}

char simple_escape(char c)
{
    switch (c) {
    case '"':
    case '/':
    case '\\':
        return c;
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return 0;
    }
}

// Copies what fits of the string at p (its opening quotation mark) into buf; the rest is skipped
// so that the string ends at its real closing quotation mark. Characters are stored whole: the
// copy ends before the first one that does not fit, never inside one. Returns the position after
// the string, or null when the text ends first or an escape is invalid.
const char* read_string(const char* p, char* buf, size_t size)
{
    const size_t max = size > 0 ? size - 1 : 0;
    size_t len = 0;
    bool full = false;
    const char* result = nullptr;
    for (p++; *p != '\0'; p++) {
        char bytes[UTF8_MAX_SEQUENCE];
        size_t n = 1;
        if (*p == '"') {
            result = p + 1;
            break;
        }
        if (*p == '\\') {
            const char* escape = p;
            p++;
            if (*p == '\0')
                break;
            if (*p == 'u') {
                char32_t cp;
                if (!decode_unicode_escape(p, &cp, &p)) {
                    set_last_error("Invalid escape in JSON string \"%.64s\"", escape);
                    break;
                }
                n = utf8_encode(cp, bytes);
            } else if (const char c = simple_escape(*p); c != 0) {
                bytes[0] = c;
            } else {
                unknown_escape();
                continue;
            }
        } else if (static_cast<unsigned char>(*p) < 0x80) {
            bytes[0] = *p;
        } else {
            // A raw sequence moves as one piece; invalid bytes are kept as they came.
            size_t avail = 1;
            while (avail < UTF8_MAX_SEQUENCE && p[avail] != '\0')
                avail++;
            char32_t cp;
            utf8_decode(std::string_view(p, avail), &n, &cp);
            std::memcpy(bytes, p, n);
            p += n - 1;
        }
        if (!full && len + n <= max) {
            std::memcpy(buf + len, bytes, n);
            len += n;
        } else {
            full = true;
        }
    }
    if (size > 0)
        buf[len] = '\0';
    return result;
}

const char* read_integer(const char* p, char* buf, size_t size)
{
    const size_t max = size > 0 ? size - 1 : 0;
    size_t len = 0;
    for (; *p == '-' || (*p >= '0' && *p <= '9'); p++) {
        if (len < max)
            buf[len++] = *p;
    }
    if (size > 0)
        buf[len] = '\0';
    return p;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Builder

void json_builder_init(json_builder_t* j, size_t initial_size)
{
    j->text = nullptr;
    j->capacity = 0;
    j->insert_offset = 0;
    j->length = 0;
    j->need_comma = 0;
    j->depth = 0;
    reserve(j, initial_size);
    j->text[0] = '\0';
    add_container(j, nullptr, '{', '}');
}

void json_builder_free(json_builder_t* j)
{
    if (j->text != j->inline_buffer)
        std::free(j->text);
    j->text = nullptr;
    j->capacity = 0;
    j->insert_offset = 0;
    j->length = 0;
    j->need_comma = 0;
    j->depth = 0;
}

void json_builder_add_object(json_builder_t* j, const char* name)
{
    add_container(j, name, '{', '}');
}

void json_builder_add_array(json_builder_t* j, const char* name)
{
    add_container(j, name, '[', ']');
}

void json_builder_add_string(json_builder_t* j, const char* name, const char* value, int type)
{
    const bool quoted = type == JSON_OUT_QUOTED;
    const size_t value_size = value == nullptr ? 4 : escaped_size(value) + (quoted ? 2 : 0);
    const size_t size = (j->need_comma ? 1 : 0) +
                        (name != nullptr ? 1 + static_cast<size_t>(j->depth) + escaped_size(name) + 3 : 0) +
                        value_size;
    char* p = open_gap(j, size);
    if (j->need_comma)
        *p++ = ',';
    if (name != nullptr) {
        *p++ = '\n';
        p = write_tabs(p, j->depth);
        p = write_quoted(p, name);
        *p++ = ':';
    }
    if (value == nullptr) {
        std::memcpy(p, "null", 4);
        p += 4;
    } else if (quoted) {
        p = write_quoted(p, value);
    } else {
        p = write_escaped(p, value);
    }
    j->insert_offset = static_cast<size_t>(p - j->text);
    j->need_comma = 1;
}

void json_builder_add_uint64(json_builder_t* j, const char* name, uint64_t value)
{
    char digits[21];
    std::snprintf(digits, sizeof(digits), "%llu", static_cast<unsigned long long>(value));
    json_builder_add_string(j, name, digits, JSON_OUT_BARE);
}

int json_builder_close(json_builder_t* j)
{
    if (j->depth <= 1) {
        set_last_error("cannot close top level object");
        return FAIL;
    }
    j->insert_offset++;
    j->need_comma = 1;
    j->depth--;
    return SUCCEED;
}

// -------------------------------------------------------------------------------------------------
// Parser

int json_cursor_open(char* text, json_cursor_t* cursor)
{
    cursor->start = nullptr;
    cursor->end = nullptr;
    char* p = text;
    while (is_json_space(*p))
        p++;
    if (*p != '{') {
        set_last_error("Can't open JSON object \"%.64s\"", p);
        return FAIL;
    }
    compact(p);
    const char* end = find_matching_bracket(p);
    if (end == nullptr || end[1] != '\0') {
        set_last_error("Can't open JSON object \"%.64s\"", p);
        return FAIL;
    }
    cursor->start = p;
    cursor->end = end;
    return SUCCEED;
}

int json_cursor_enter(const char* p, json_cursor_t* cursor)
{
    const char* end = p != nullptr ? find_matching_bracket(p) : nullptr;
    if (end == nullptr) {
        set_last_error("Can't open JSON object or array \"%.64s\"", p != nullptr ? p : "");
        return FAIL;
    }
    cursor->start = p;
    cursor->end = end;
    return SUCCEED;
}

int json_cursor_enter_by_name(const json_cursor_t* cursor, const char* name, json_cursor_t* inner)
{
    const char* p = json_cursor_find_pair(cursor, name);
    if (p == nullptr)
        return FAIL;
    return json_cursor_enter(p, inner);
}

const char* json_cursor_next_element(const json_cursor_t* cursor, const char* p)
{
    const char* end = cursor->end;
    if (end == cursor->start + 1)
        return nullptr;
    if (p == nullptr)
        return cursor->start + 1;

    bool in_string = false;
    int depth = 0;
    for (; p <= end; p++) {
        const char c = *p;
        if (c == '"') {
            in_string = !in_string;
        } else if (in_string) {
            if (c == '\\')
                p++;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                return nullptr;
            depth--;
        } else if (c == ',' && depth == 0) {
            return p + 1 <= end ? p + 1 : nullptr;
        }
    }
    return nullptr;
}

const char* json_cursor_next_pair(const json_cursor_t* cursor, const char* p, char* name, size_t name_size)
{
    p = json_cursor_next_element(cursor, p);
    if (p == nullptr || *p != '"')
        return nullptr;
    p = read_string(p, name, name_size);
    if (p == nullptr || *p != ':')
        return nullptr;
    return p + 1;
}

const char* json_cursor_find_pair(const json_cursor_t* cursor, const char* name)
{
    char buf[JSON_NAME_BUFFER_SIZE];
    const char* p = nullptr;
    while ((p = json_cursor_next_pair(cursor, p, buf, sizeof(buf))) != nullptr) {
        if (std::strcmp(buf, name) == 0)
            return p;
    }
    set_last_error("Can't find pair with name \"%s\"", name);
    return nullptr;
}

int json_cursor_value_by_name(const json_cursor_t* cursor, const char* name, char* buf, size_t size)
{
    const char* p = json_cursor_find_pair(cursor, name);
    if (p == nullptr)
        return FAIL;
    return json_read_value(p, buf, size, nullptr) != nullptr ? SUCCEED : FAIL;
}

const char* json_read_value(const char* p, char* buf, size_t size, int* is_null)
{
    switch (json_value_kind(p)) {
    case JSON_KIND_STRING:
        if (is_null != nullptr)
            *is_null = 0;
        return read_string(p, buf, size);
    case JSON_KIND_INTEGER:
        if (is_null != nullptr)
            *is_null = 0;
        return read_integer(p, buf, size);
    case JSON_KIND_NULL:
        if (size > 0)
            buf[0] = '\0';
        if (is_null != nullptr)
            *is_null = 1;
        return p + 4;
    default:
        return nullptr;
    }
}

int json_value_kind(const char* p)
{
    if (p == nullptr) {
        set_last_error("Invalid type of JSON value \"%.64s\"", "");
        return JSON_KIND_UNKNOWN;
    }
    switch (*p) {
    case '"':
        return JSON_KIND_STRING;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        return JSON_KIND_INTEGER;
    case '[':
        return JSON_KIND_ARRAY;
    case '{':
        return JSON_KIND_OBJECT;
    default:
        break;
    }
    if (std::strncmp(p, "null", 4) == 0)
        return JSON_KIND_NULL;
    set_last_error("Invalid type of JSON value \"%.64s\"", p);
    return JSON_KIND_UNKNOWN;
}

const char* json_last_error()
{
    return last_error;
}
