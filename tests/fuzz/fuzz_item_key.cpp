// Fuzz target for the item key helpers: any text a server may send as a key or as the
// parameters of a user parameter. Every output must stay terminated inside its buffer and
// the helpers must agree with one another.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/item_context_edit.h"
#include "vlkcommon/result_codes.h"
#include "vlkitems/item_context.h"
#include "vlkitems/item_key.h"

namespace {

constexpr size_t MAX_INPUT = 4096;
constexpr char SENTINEL = '\x7f';

[[noreturn]] void broken(const char* what, const std::string& input)
{
    std::fprintf(stderr, "invariant broken: %s (input of %zu bytes)\n", what, input.size());
    std::abort();
}

#define CHECK(cond, input)          \
    do {                            \
        if (!(cond))                \
            broken(#cond, (input)); \
    } while (0)

// A heap buffer of exactly `size` bytes, so that the address sanitizer sees any overrun.
std::vector<char> buffer(size_t size)
{
    return std::vector<char>(size, SENTINEL);
}

bool terminated(const std::vector<char>& buf)
{
    return std::memchr(buf.data(), '\0', buf.size()) != nullptr;
}

void check_split(const std::string& key)
{
    const char* k = key.c_str();
    int rc_null = split_item_key(k, nullptr, 0, nullptr, 0);
    CHECK(rc_null >= 0 && rc_null <= 2, key);

    // Buffers larger than the key never limit it.
    std::vector<char> name = buffer(key.size() + 1);
    std::vector<char> params = buffer(key.size() + 1);
    int rc = split_item_key(k, name.data(), name.size(), params.data(), params.size());
    CHECK(rc == rc_null, key);
    if (rc != 0) {
        CHECK(terminated(name) && terminated(params), key);
        size_t name_len = std::strlen(name.data());
        CHECK(name_len > 0 && key.compare(0, name_len, name.data()) == 0, key);
        for (size_t i = 0; i < name_len; i++)
            CHECK(item_key_char_allowed(name[i]), key);
        if (rc == 1)
            CHECK(params[0] == '\0' && name_len == key.size(), key);
        else
            CHECK(key == std::string(name.data()) + "[" + params.data() + "]", key);
    }

    // Small buffers: the key is refused or the parts fit.
    for (size_t size : {size_t{1}, size_t{2}, size_t{8}, size_t{64}}) {
        std::vector<char> n = buffer(size);
        std::vector<char> p = buffer(size);
        int small = split_item_key(k, n.data(), size, p.data(), size);
        CHECK(small == 0 || small == rc, key);
        if (small != 0) {
            CHECK(terminated(n) && terminated(p), key);
            CHECK(std::strcmp(n.data(), name.data()) == 0 && std::strcmp(p.data(), params.data()) == 0, key);
        } else if (rc != 0) {
            CHECK(std::strlen(name.data()) >= size || std::strlen(params.data()) >= size, key);
        }
    }
}

void check_params(const std::string& text)
{
    const char* t = text.c_str();
    int count = count_key_params(t);
    CHECK(count >= 0 && static_cast<size_t>(count) <= text.size() + 1, text);
    // Counting and extraction part ways only where a backslash escapes a quote inside an
    // array (extraction ends the element there); without backslashes they see the same list.
    bool plain = text.find('\\') == std::string::npos;

    for (int n = 1; n <= count + 1; n++) {
        std::vector<char> big = buffer(text.size() + 1);
        int rc = get_key_param(t, n, big.data(), big.size());
        CHECK(rc == 0 || rc == 1, text);
        CHECK(terminated(big), text);
        if (count > 0 && n <= count && plain)
            CHECK(rc == 0, text);
        if (count > 0 && n == count + 1 && plain)
            CHECK(rc == 1 && big[0] == '\0', text);
        size_t len = std::strlen(big.data());

        for (size_t size : {size_t{1}, size_t{2}, size_t{5}, size_t{33}}) {
            std::vector<char> small = buffer(size);
            int src = get_key_param(t, n, small.data(), size);
            CHECK(terminated(small), text);
            if (rc == 0 && len < size)
                CHECK(src == 0 && std::strcmp(small.data(), big.data()) == 0, text);
            if (rc == 0 && len >= size)
                CHECK(src == 1, text);
        }
    }
    std::vector<char> none = buffer(1);
    CHECK(get_key_param(t, 1, none.data(), 0) == 1 && none[0] == SENTINEL, text);
}

void check_expand(const std::string& input)
{
    size_t cut = input.find_first_of(std::string("\n\0", 2));
    std::string tmpl = input.substr(0, cut);
    std::string params = cut == std::string::npos ? "" : input.substr(cut + 1);
    params = params.c_str(); // up to a further NUL

    for (int unsafe : {0, 1}) {
        edit_item_context([&](item_context_t& ctx) { ctx.unsafe_user_parameters = unsafe; });
        std::vector<char> full = buffer(4 * MAX_ITEM_KEY_LEN);
        std::vector<char> err = buffer(128);
        int rc = expand_user_params(tmpl.c_str(), params.c_str(), full.data(), full.size(), err.data(), err.size());
        CHECK(rc == SUCCEED || rc == FAIL, input);
        CHECK(terminated(full), input);
        if (unsafe == 1)
            CHECK(rc == SUCCEED, input);
        if (rc == FAIL) {
            CHECK(terminated(err), input);
            CHECK(std::strncmp(err.data(), "Special characters '", 20) == 0, input);
            continue;
        }
        CHECK(tmpl.find('$') != std::string::npos || full.data() == tmpl.substr(0, MAX_ITEM_KEY_LEN - 1), input);

        // A smaller output holds the first characters of the full one.
        for (size_t size : {size_t{1}, size_t{7}, MAX_ITEM_KEY_LEN}) {
            std::vector<char> out = buffer(size);
            CHECK(expand_user_params(tmpl.c_str(), params.c_str(), out.data(), size, nullptr, 0) == SUCCEED, input);
            CHECK(terminated(out), input);
            size_t len = std::strlen(out.data());
            CHECK(len < size && std::strncmp(out.data(), full.data(), len) == 0, input);
            CHECK(len == std::min(size - 1, std::strlen(full.data())), input);
        }
    }
    edit_item_context([&](item_context_t& ctx) { ctx.unsafe_user_parameters = 0; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > MAX_INPUT)
        return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string text = input.c_str(); // the helpers see C texts: up to the first NUL

    check_split(text);
    check_params(text);
    // Parameter texts arrive inside keys as well: look at the bracketed part too.
    size_t open = text.find('[');
    if (open != std::string::npos && text.size() > open + 1 && text.back() == ']')
        check_params(text.substr(open + 1, text.size() - open - 2));
    check_expand(input);
    return 0;
}
