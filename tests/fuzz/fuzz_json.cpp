// Fuzz target for the JSON reader and builder: any bytes a server may send as a reply. Every
// element reachable through the cursor is walked and read, and what was read is written again
// with the builder; that document must open and give back the same values (with U+FFFD for
// bytes that are not UTF-8).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/utf8.h"
#include "vlkjson/json.h"

namespace {

constexpr size_t MAX_INPUT = 65536;
constexpr int MAX_DEPTH = 32;
constexpr size_t VALUE_SIZE = 2048;
// Raw offsets at which values are read straight from the unprepared text.
constexpr size_t RAW_OFFSETS = 512;

[[noreturn]] void broken(const char* what, size_t input_size)
{
    std::fprintf(stderr, "invariant broken: %s (input of %zu bytes)\n", what, input_size);
    std::abort();
}

#define CHECK(cond)                            \
    do {                                       \
        if (!(cond))                           \
            broken(#cond, current_input_size); \
    } while (0)

size_t current_input_size = 0;

// Heap buffers of exactly the given size, so that the address sanitizer sees any overrun.
std::vector<char> text_buffer(const char* text, size_t n)
{
    std::vector<char> buf(text, text + n);
    buf.push_back('\0');
    return buf;
}

bool terminated_within(const std::vector<char>& buf)
{
    return std::memchr(buf.data(), '\0', buf.size()) != nullptr;
}

void check_error_text()
{
    CHECK(std::strlen(json_last_error()) < JSON_ERROR_SIZE);
}

void check_builder(const json_builder_t& j)
{
    CHECK(j.text != nullptr);
    CHECK(std::strlen(j.text) == j.length);
    CHECK(j.length < j.capacity);
    CHECK(j.insert_offset <= j.length);
    CHECK(j.depth >= 1);
}

// Reads a scalar into a full-size buffer and into tiny ones: cut reads must end where the full
// read ends. Returns false when the value cannot be read.
bool read_scalar(const char* p, std::string* value, int* is_null)
{
    std::vector<char> buf(VALUE_SIZE, '\x7f');
    const char* end = json_read_value(p, buf.data(), buf.size(), is_null);
    if (end == nullptr)
        return false;
    CHECK(terminated_within(buf));
    CHECK(end > p);
    for (size_t size : {size_t{1}, size_t{3}}) {
        std::vector<char> small(size, '\x7f');
        int small_null = -1;
        CHECK(json_read_value(p, small.data(), small.size(), &small_null) == end);
        CHECK(terminated_within(small));
        CHECK(small_null == *is_null);
        // Characters are kept whole, so a cut read may stop short of size - 1 bytes.
        CHECK(std::strncmp(small.data(), buf.data(), std::strlen(small.data())) == 0);
    }
    *value = buf.data();
    return true;
}

// The top-level pairs by name as the builder writes it (invalid UTF-8 replaced, so that two
// names of the input may become one): the first pair's value when it could be read by name.
using pair_values = std::map<std::string, std::optional<std::string>>;

void walk(const json_cursor_t& c, int depth, json_builder_t* out, pair_values* top)
{
    const bool is_object = *c.start == '{';
    CHECK(is_object || *c.start == '[');
    CHECK(c.end > c.start);
    CHECK(*c.end == (is_object ? '}' : ']'));

    const char* prev = nullptr;
    int count = 0;
    bool all_pairs = true;  // lookups by name walk the pairs only up to the first element that is none
    for (const char* p = json_cursor_next_element(&c, nullptr); p != nullptr;
         prev = p, p = json_cursor_next_element(&c, p), count++) {
        CHECK(p > c.start && p <= c.end);
        CHECK(prev == nullptr || p > prev);

        const char* value = p;
        std::vector<char> name(VALUE_SIZE, '\x7f');
        if (is_object) {
            value = json_cursor_next_pair(&c, prev, name.data(), name.size());
            if (value == nullptr) {
                all_pairs = false;
                continue;
            }
            CHECK(terminated_within(name));
            CHECK(value > p && value <= c.end);
            if (all_pairs && count < 64) {
                // The lookup finds this pair or an earlier one of the same name.
                const char* found = json_cursor_find_pair(&c, name.data());
                CHECK(found != nullptr && found <= value);
            }
        }
        const char* member = is_object ? name.data() : nullptr;
        bool first_of_name = false;
        if (top != nullptr)
            first_of_name = top->try_emplace(utf8_replace_invalid(member)).second;

        switch (json_value_kind(value)) {
        case JSON_KIND_STRING:
        case JSON_KIND_INTEGER:
        case JSON_KIND_NULL: {
            std::string text;
            int is_null = -1;
            if (!read_scalar(value, &text, &is_null))
                break;
            if (is_null == 1)
                json_builder_add_string(out, member, nullptr, JSON_OUT_QUOTED);
            else
                json_builder_add_string(out, member, text.c_str(),
                                        *value == '"' ? JSON_OUT_QUOTED : JSON_OUT_BARE);
            if (first_of_name) {
                std::vector<char> buf(VALUE_SIZE, '\x7f');
                if (json_cursor_value_by_name(&c, member, buf.data(), buf.size()) == SUCCEED) {
                    CHECK(terminated_within(buf));
                    (*top)[utf8_replace_invalid(member)] = buf.data();
                }
            }
            break;
        }
        case JSON_KIND_OBJECT:
        case JSON_KIND_ARRAY: {
            if (*value == '{')
                json_builder_add_object(out, member);
            else
                json_builder_add_array(out, member);
            json_cursor_t inner;
            if (depth < MAX_DEPTH && json_cursor_enter(value, &inner) == SUCCEED) {
                CHECK(inner.start == value);
                CHECK(inner.end < c.end);
                walk(inner, depth + 1, out, nullptr);
            }
            CHECK(json_builder_close(out) == SUCCEED);
            break;
        }
        default:
            check_error_text();
            break;
        }
        check_builder(*out);
    }
}

// Reading from any position of an unprepared text stays inside it.
void read_raw(const uint8_t* data, size_t size)
{
    std::vector<char> raw = text_buffer(reinterpret_cast<const char*>(data), size);
    const size_t n = std::strlen(raw.data());
    for (size_t i = 0; i < n && i < RAW_OFFSETS; i++) {
        const char* p = raw.data() + i;
        char buf[8];
        const char* end = json_read_value(p, buf, sizeof(buf), nullptr);
        CHECK(end == nullptr || (end >= p && end <= raw.data() + n));
        json_cursor_t c;
        if (json_cursor_enter(p, &c) == SUCCEED) {
            CHECK(c.start == p && c.end > p && c.end < raw.data() + n);
            for (const char* e = json_cursor_next_element(&c, nullptr); e != nullptr;
                 e = json_cursor_next_element(&c, e))
                CHECK(e > c.start && e <= c.end);
        }
        check_error_text();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > MAX_INPUT)
        return 0;
    current_input_size = size;
    read_raw(data, size);

    std::vector<char> text = text_buffer(reinterpret_cast<const char*>(data), size);
    json_cursor_t c;
    if (json_cursor_open(text.data(), &c) != SUCCEED) {
        CHECK(std::strncmp(json_last_error(), "Can't open JSON object \"", 24) == 0);
        check_error_text();
        return 0;
    }
    CHECK(*c.start == '{' && c.end[1] == '\0');

    json_builder_t out;
    json_builder_init(&out, JSON_INLINE_SIZE);
    pair_values top;
    walk(c, 1, &out, &top);

    // What the builder wrote must open and give back the values read from the input.
    std::vector<char> again = text_buffer(out.text, out.length);
    json_builder_free(&out);
    json_cursor_t c2;
    CHECK(json_cursor_open(again.data(), &c2) == SUCCEED);
    for (const auto& [name, value] : top) {
        if (!value)
            continue;
        // The builder writes invalid UTF-8 of the input as U+FFFD, which may make a text too
        // long to be read back whole.
        const std::string expected = utf8_replace_invalid(*value);
        if (name.size() >= VALUE_SIZE - 1 || expected.size() >= VALUE_SIZE - 1)
            continue;
        std::vector<char> buf(VALUE_SIZE, '\x7f');
        CHECK(json_cursor_value_by_name(&c2, name.c_str(), buf.data(), buf.size()) == SUCCEED);
        CHECK(expected == buf.data());
    }
    return 0;
}
