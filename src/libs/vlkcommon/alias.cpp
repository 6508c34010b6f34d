/*
 * Keeps name and value pairs in one list without a lock; adding looks for a duplicate first, and
 * resolving falls back to the key itself when no alias matches.
 */
#include "vlkcommon/alias.h"

#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <string>

#include "vlkcommon/report.h"
#include "vlkcommon/result_codes.h"

namespace {

struct alias_t {
    std::string name; // at most ALIAS_NAME_MAX characters
    std::string value;
};

// Newest entry first.
std::forward_list<alias_t> alias_list;

const alias_t* find_alias(const char* name)
{
    for (const alias_t& alias : alias_list) {
        if (alias.name == name)
            return &alias;
    }
    return nullptr;
}

} // namespace

int add_alias(const char* name, const char* value)
{
    // Cut before the duplicate check, so names that differ only past ALIAS_NAME_MAX collide and
    // end the process.
    std::string cut(name, strnlen(name, ALIAS_NAME_MAX));
    if (find_alias(cut.c_str()) != nullptr) {
        common_report(LOGLVL_CRITICAL, "failed to add Alias \"%s\": duplicate name", name);
        std::exit(-1);
    }
    alias_list.push_front(alias_t{std::move(cut), value});
    const alias_t& added = alias_list.front();
    common_report(LOGLVL_DEBUG, "Alias added: \"%s\" -> \"%s\"", added.name.c_str(), added.value.c_str());
    return SUCCEED;
}

// The returned pointer belongs to the list entry and is valid until alias_list_free.
const char* alias_get_target(const char* name)
{
    const alias_t* alias = find_alias(name);
    return alias != nullptr ? alias->value.c_str() : nullptr;
}

void alias_list_free()
{
    alias_list.clear();
}

void alias_resolve(const char* key, char* out, size_t size)
{
    if (size == 0)
        return;
    const char* target = alias_get_target(key);
    const char* src = target != nullptr ? target : key;
    // Leaves room for the terminator: with size 4, "abcdef" is cut to "abc".
    size_t len = strnlen(src, size - 1);
    std::memcpy(out, src, len);
    out[len] = '\0';
}
