#include "vlkitems/item_key.h"

#include <cstdio>
#include <cstring>

#include "vlkcommon/result_codes.h"
#include "vlkitems/item_context.h"

namespace {

enum class scan_state { between, quoted, unquoted };

// After a closing quote or "]": spaces, then a separator, the end, or (inside an array) "]".
// Returns the position of that character, or null when something else follows.
const char* after_closing(const char* p, int depth)
{
    while (*p == ' ')
        p++;
    if (*p == ',' || *p == '\0' || (depth > 0 && *p == ']'))
        return p;
    return nullptr;
}

// Bounded appending to the expansion output: what does not fit is dropped.
struct out_buffer {
    char* buf;
    size_t size;
    size_t len = 0;

    void add(const char* text, size_t n)
    {
        if (size == 0)
            return;
        size_t room = size - 1 - len;
        if (n > room)
            n = room;
        std::memcpy(buf + len, text, n);
        len += n;
        buf[len] = '\0';
    }
};

} // namespace

bool item_key_char_allowed(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

int split_item_key(const char* key, char* name, size_t name_size, char* params, size_t params_size)
{
    if (key == nullptr)
        return 0;
    const char* p = key;
    while (item_key_char_allowed(*p))
        p++;
    size_t name_len = static_cast<size_t>(p - key);
    if (name_len == 0)
        return 0;
    if (name != nullptr && name_len >= name_size)
        return 0;

    int rc;
    const char* params_start = nullptr;
    size_t params_len = 0;
    if (*p == '\0') {
        rc = 1;
    } else if (*p == '[') {
        size_t key_len = std::strlen(key);
        // The closing bracket is the key's last character and not the opening one itself.
        if (key_len < name_len + 2 || key[key_len - 1] != ']')
            return 0;
        params_start = p + 1;
        params_len = key_len - name_len - 2;
        if (params != nullptr && params_len >= params_size)
            return 0;
        rc = 2;
    } else {
        return 0;
    }

    if (name != nullptr) {
        std::memcpy(name, key, name_len);
        name[name_len] = '\0';
    }
    if (params != nullptr) {
        if (params_len > 0)
            std::memcpy(params, params_start, params_len);
        params[params_len] = '\0';
    }
    return rc;
}

int count_key_params(const char* params)
{
    if (params == nullptr)
        return 0;
    int count = 1;
    int depth = 0;
    scan_state state = scan_state::between;
    const char* p = params;
    while (*p != '\0') {
        switch (state) {
        case scan_state::between:
            if (*p == ',') {
                if (depth == 0)
                    count++;
            } else if (*p == '"') {
                state = scan_state::quoted;
            } else if (*p == '[') {
                depth++;
            } else if (*p == ']' && depth > 0) {
                depth--;
                p = after_closing(p + 1, depth);
                if (p == nullptr)
                    return 0;
                continue; // the separator is handled on its own
            } else if (*p != ' ') {
                state = scan_state::unquoted;
            }
            break;
        case scan_state::quoted:
            if (*p == '"') {
                state = scan_state::between;
                p = after_closing(p + 1, depth);
                if (p == nullptr)
                    return 0;
                continue;
            }
            if (*p == '\\' && p[1] == '"')
                p++;
            break;
        case scan_state::unquoted:
            if (*p == ',' || (*p == ']' && depth > 0)) {
                state = scan_state::between;
                continue; // the same character ends the parameter and is a separator
            }
            break;
        }
        p++;
    }
    if (state == scan_state::quoted || depth > 0)
        return 0;
    return count;
}

int get_key_param(const char* params, int n, char* buf, size_t size)
{
    if (size == 0)
        return 1;
    buf[0] = '\0';
    if (params == nullptr || n < 1)
        return 1;

    int idx = 1;
    int depth = 0;
    size_t len = 0;
    scan_state state = scan_state::between;
    const char* p = params;

    // Copies one character of the wanted parameter; false when it no longer fits.
    auto copy = [&](char c) {
        if (idx != n)
            return true;
        if (len + 1 >= size)
            return false;
        buf[len++] = c;
        return true;
    };
    // The content is not to be used after a failure, but it stays a terminated text.
    auto fail = [&]() {
        buf[len] = '\0';
        return 1;
    };

    while (*p != '\0') {
        char c = *p;
        switch (state) {
        case scan_state::between:
            if (c == ',') {
                if (depth == 0) {
                    if (idx == n) {
                        buf[len] = '\0';
                        return 0; // the next parameter begins: stop looking
                    }
                    idx++;
                } else if (!copy(c)) {
                    return fail();
                }
            } else if (c == '"') {
                state = scan_state::quoted;
                if (depth > 0 && !copy(c))
                    return fail();
            } else if (c == '[') {
                if (depth > 0 && !copy(c))
                    return fail();
                depth++;
            } else if (c == ']' && depth > 0) {
                depth--;
                if (depth > 0 && !copy(c))
                    return fail();
                p = after_closing(p + 1, depth);
                if (p == nullptr)
                    return fail();
                continue;
            } else if (c != ' ') {
                state = scan_state::unquoted;
                if (!copy(c))
                    return fail();
            }
            break;
        case scan_state::quoted:
            if (c == '"') {
                // Inside an array the element keeps its quotes for a later parse.
                if (depth > 0 && !copy(c))
                    return fail();
                state = scan_state::between;
                p = after_closing(p + 1, depth);
                if (p == nullptr)
                    return fail();
                continue;
            }
            if (depth == 0 && c == '\\' && p[1] == '"') {
                c = '"';
                p++;
            }
            if (!copy(c))
                return fail();
            break;
        case scan_state::unquoted:
            if (c == ',' || (c == ']' && depth > 0)) {
                state = scan_state::between;
                continue;
            }
            if (!copy(c))
                return fail();
            break;
        }
        p++;
    }

    // Fewer than n parameters (buf is still empty), or the wanted one is left open.
    if (idx != n || state == scan_state::quoted || depth > 0)
        return fail();
    buf[len] = '\0';
    return 0;
}

int expand_user_params(const char* tmpl, const char* params, char* out, size_t out_size, char* err,
                       size_t err_size)
{
    out_buffer o{out, out_size};
    if (out != nullptr && out_size > 0)
        out[0] = '\0';
    else
        o.size = 0;
    if (tmpl == nullptr)
        return SUCCEED;

    char command[MAX_ITEM_KEY_LEN];
    size_t tmpl_len = strnlen(tmpl, MAX_ITEM_KEY_LEN - 1);
    std::memcpy(command, tmpl, tmpl_len);
    command[tmpl_len] = '\0';

    const char* p = command;
    const char* dollar;
    while ((dollar = std::strchr(p, '$')) != nullptr) {
        o.add(p, static_cast<size_t>(dollar - p));
        char next = dollar[1];
        if (next == '0') {
            o.add(command, tmpl_len);
            p = dollar + 2;
        } else if (next >= '1' && next <= '9') {
            char param[MAX_PARAM_LEN];
            // A missing (or unreadable) parameter is the empty text.
            if (get_key_param(params, next - '0', param, sizeof(param)) != 0)
                param[0] = '\0';
            if (item_context().unsafe_user_parameters != 1 &&
                (std::strpbrk(param, SPECIAL_PARAM_CHARS) != nullptr ||
                 std::strpbrk(param, SPECIAL_PARAM_LINE_CHARS) != nullptr)) {
                if (err != nullptr && err_size > 0)
                    std::snprintf(err, err_size, "Special characters '%s' are not allowed in the parameters",
                                  SPECIAL_PARAM_CHARS);
                return FAIL;
            }
            o.add(param, std::strlen(param));
            p = dollar + 2;
        } else if (next == '$') {
            o.add("$", 1);
            p = dollar + 2;
        } else {
            o.add("$", 1);
            p = dollar + 1;
        }
    }
    o.add(p, std::strlen(p));
    return SUCCEED;
}
