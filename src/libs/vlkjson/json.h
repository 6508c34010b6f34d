#pragma once

#include <cstddef>
#include <cstdint>

// JSON for the documents the agent exchanges with its servers: a builder that writes the agent's
// fixed layout (tabs and line feeds, no spaces) and an in-place reader that scans the received
// text without building a tree. Only objects, arrays, strings, integers and null are handled.

constexpr size_t JSON_INLINE_SIZE = 4096;

// Output kinds of json_builder_add_string.
constexpr int JSON_OUT_QUOTED = 1;
constexpr int JSON_OUT_BARE = 2;  // escaped but unquoted: numbers

// Value kinds of json_value_kind.
constexpr int JSON_KIND_UNKNOWN = 0;
constexpr int JSON_KIND_STRING = 1;
constexpr int JSON_KIND_INTEGER = 2;
constexpr int JSON_KIND_ARRAY = 3;
constexpr int JSON_KIND_OBJECT = 4;
constexpr int JSON_KIND_NULL = 5;

// Size of the last-error text, terminator included.
constexpr size_t JSON_ERROR_SIZE = 255;

// The document is always complete: every container's closing bracket is written when it is
// opened and later elements go in front of it, so text can be taken at any moment. text may
// point into inline_buffer, which is why a builder is never copied or moved.
struct json_builder_t {
    char* text = nullptr;
    char inline_buffer[JSON_INLINE_SIZE];
    size_t capacity = 0;
    size_t insert_offset = 0;
    size_t length = 0;
    int need_comma = 0;
    int depth = 0;

    json_builder_t() = default;
    json_builder_t(const json_builder_t&) = delete;
    json_builder_t& operator=(const json_builder_t&) = delete;
};

// Starts the document "{}" with the top-level object open (depth 1).
void json_builder_init(json_builder_t* j, size_t initial_size);
// Releases a heap text; text is null afterwards.
void json_builder_free(json_builder_t* j);
// Insert a container and enter it; name is null for elements of arrays.
void json_builder_add_object(json_builder_t* j, const char* name);
void json_builder_add_array(json_builder_t* j, const char* name);
// Inserts a scalar; a null value is written as null whatever the output kind.
void json_builder_add_string(json_builder_t* j, const char* name, const char* value, int type);
void json_builder_add_uint64(json_builder_t* j, const char* name, uint64_t value);
// Leaves the current container; FAIL when only the top-level object is open.
int json_builder_close(json_builder_t* j);

// An object or array in received text: its opening bracket and its matching closing bracket.
struct json_cursor_t {
    const char* start = nullptr;
    const char* end = nullptr;
};

// Removes white space outside strings from text (in place) and spans the top-level object,
// which must be all there is.
int json_cursor_open(char* text, json_cursor_t* cursor);
// Spans the object or array whose opening bracket is at p.
int json_cursor_enter(const char* p, json_cursor_t* cursor);
// Spans the object or array that is the value of the named pair.
int json_cursor_enter_by_name(const json_cursor_t* cursor, const char* name, json_cursor_t* inner);
// The element after p (the first one when p is null), or null after the last.
const char* json_cursor_next_element(const json_cursor_t* cursor, const char* p);
// The value of the pair after p (the first one when p is null), its name copied into name.
const char* json_cursor_next_pair(const json_cursor_t* cursor, const char* p, char* name, size_t name_size);
// The value of the first pair with exactly this name, or null.
const char* json_cursor_find_pair(const json_cursor_t* cursor, const char* name);
// Reads the named pair's scalar value into buf; null reads as empty.
int json_cursor_value_by_name(const json_cursor_t* cursor, const char* name, char* buf, size_t size);
// Reads the string, integer or null at p into buf; returns the position after it, or null.
const char* json_read_value(const char* p, char* buf, size_t size, int* is_null);
int json_value_kind(const char* p);

// The message of this thread's most recent failure of a JSON operation.
const char* json_last_error();
