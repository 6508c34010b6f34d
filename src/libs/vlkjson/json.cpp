#include "vlkjson/json.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vlkcommon/alloc.h"
#include "vlkcommon/console.h"
#include "vlkcommon/format.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/str_util.h"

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

size_t escaped_size(const char* text)
{
    size_t size = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
        if (short_escape(*p) != 0)
            size += 2;
        else if (*p < 32)
            size += 6;
        else
            size++;
    }
    return size;
}

char* write_escaped(char* out, const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
        if (char e = short_escape(*p); e != 0) {
            *out++ = '\\';
            *out++ = e;
        } else if (*p < 32) {
            std::memcpy(out, "\\u00", 4);
            out[4] = hex_digit_of(*p >> 4);
            out[5] = hex_digit_of(*p & 0x0f);
            out += 6;
        } else {
            *out++ = static_cast<char>(*p);
        }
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

// The value of "\uXXXX" at p (p at the 'u'): the byte of the last two digits, or -1 when the
// four characters are not all hexadecimal digits. Stops at the terminator.
int unicode_escape_byte(const char* p)
{
    for (int i = 1; i <= 4; i++) {
        if (hex_value_of(p[i]) < 0)
            return -1;
    }
    return hex_value_of(p[3]) * 16 + hex_value_of(p[4]);
}

// Copies what fits of the string at p (its opening quotation mark) into buf; the rest is skipped
// so that the string ends at its real closing quotation mark. Returns the position after it, or
// null when the text ends first.
const char* read_string(const char* p, char* buf, size_t size)
{
    const size_t max = size > 0 ? size - 1 : 0;
    size_t len = 0;
    const char* result = nullptr;
    for (p++; *p != '\0'; p++) {
        char c = *p;
        if (c == '"') {
            result = p + 1;
            break;
        }
        if (c == '\\') {
            p++;
            switch (*p) {
            case '"':
            case '/':
            case '\\':
                c = *p;
                break;
            case 'b':
                c = '\b';
                break;
            case 'f':
                c = '\f';
                break;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            case '\0':
                p--;  // let the loop see the terminator
                continue;
            case 'u':
                if (int byte = unicode_escape_byte(p); byte >= 0) {
                    c = static_cast<char>(byte);
                    p += 4;
                    break;
                }
                // A \u without four hexadecimal digits is dropped like any unknown escape; the
                // characters after it are read as ordinary ones.
                [[fallthrough]];
            default:
                unknown_escape();
                continue;
            }
        }
        if (len < max)
            buf[len++] = c;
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
