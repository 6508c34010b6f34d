/*
 * Splits a counter path into machine, object, instance and counter, and joins such parts back into
 * a path. Parsing works on views of the caller's text and gathers the parts in a local struct,
 * which is moved to the caller only once the whole path has passed, so a refused path leaves the
 * output untouched. Building follows the same rule with its string. Neither direction looks up
 * whether the named object or counter exists.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "vlkperf/perf_access.h"

// Counter paths are parsed by our own code on every target: the system's parser is missing or
// unusable on some of the machines the agent runs on, and one parser keeps the checks equal.

namespace {

// Accepts decimal digits only, with no sign or spaces. The range test after each digit keeps the
// 64-bit value from wrapping however long the text is: 4294967295 passes, 4294967296 fails.
bool parse_index(std::u16string_view digits, uint32_t* index)
{
    if (digits.empty())
        return false;
    uint64_t value = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - u'0');
        if (value > UINT32_MAX)
            return false;
    }
    *index = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

pdh_status_t parse_counter_path(const char16_t* path, pdh_counter_path_elements_t* elements)
{
    if (path == nullptr)
        return PDH_CSTATUS_BAD_COUNTERNAME;

    std::u16string_view text(path);
    pdh_counter_path_elements_t parsed;
    size_t pos = 0;

    if (text.starts_with(u"\\\\")) {
        size_t sep = text.find(u'\\', 2);
        // A result of 2 means the machine name is empty, as in three leading backslashes.
        if (sep == std::u16string_view::npos || sep == 2)
            return PDH_CSTATUS_BAD_COUNTERNAME;
        // The machine name keeps its two leading backslashes; build_counter_path adds them only
        // when they are absent.
        parsed.machine_name = std::u16string(text.substr(0, sep));
        pos = sep;
    }
    if (pos >= text.size() || text[pos] != u'\\')
        return PDH_CSTATUS_BAD_COUNTERNAME;

    std::u16string_view rest = text.substr(pos + 1);
    size_t object_end = rest.find_first_of(u"(\\");
    if (object_end == std::u16string_view::npos || object_end == 0)
        return PDH_CSTATUS_BAD_COUNTERNAME;
    parsed.object_name = std::u16string(rest.substr(0, object_end));

    std::u16string_view counter;
    if (rest[object_end] == u'(') {
        // The instance runs to the ")\" before the counter; instance names may hold parentheses.
        size_t counter_sep = rest.rfind(u'\\');
        // The distance test comes first so that the length computed below cannot wrap around.
        if (counter_sep == std::u16string_view::npos || counter_sep < object_end + 2 || rest[counter_sep - 1] != u')')
            return PDH_CSTATUS_BAD_COUNTERNAME;
        // For "Processor(0)\X" object_end is 9 and counter_sep is 12, so one character is taken
        // from position 10: "0".
        std::u16string_view instance = rest.substr(object_end + 1, counter_sep - 1 - (object_end + 1));
        if (instance.empty())
            return PDH_CSTATUS_BAD_COUNTERNAME;

        // The first slash ends the parent, so "a/b/c" gives parent "a" and instance "b/c".
        size_t slash = instance.find(u'/');
        if (slash != std::u16string_view::npos) {
            if (slash == 0)
                return PDH_CSTATUS_BAD_COUNTERNAME;
            parsed.parent_instance = std::u16string(instance.substr(0, slash));
            instance = instance.substr(slash + 1);
        }
        // Only a numeric tail after the last '#' is an index: "app#2" becomes "app" with index 2,
        // while "c#x" stays whole as the name.
        size_t hash = instance.rfind(u'#');
        uint32_t index = 0;
        if (hash != std::u16string_view::npos && parse_index(instance.substr(hash + 1), &index)) {
            parsed.instance_index = index;
            instance = instance.substr(0, hash);
        }
        if (instance.empty())
            return PDH_CSTATUS_BAD_COUNTERNAME;
        parsed.instance_name = std::u16string(instance);
        counter = rest.substr(counter_sep + 1);
    } else {
        counter = rest.substr(object_end + 1);
        if (counter.find(u'\\') != std::u16string_view::npos)
            return PDH_CSTATUS_BAD_COUNTERNAME;
    }
    if (counter.empty())
        return PDH_CSTATUS_BAD_COUNTERNAME;
    parsed.counter_name = std::u16string(counter);

    *elements = std::move(parsed);
    return PDH_CSTATUS_VALID_DATA;
}

// Needs an object and a counter name. A parent or index without an instance name is left out,
// since both are written inside the parentheses.
pdh_status_t build_counter_path(const pdh_counter_path_elements_t* elements, std::u16string* path)
{
    if (elements == nullptr || !elements->object_name || elements->object_name->empty() ||
        !elements->counter_name || elements->counter_name->empty())
        return PDH_INVALID_ARGUMENT;

    std::u16string built;
    if (elements->machine_name && !elements->machine_name->empty()) {
        if (!elements->machine_name->starts_with(u"\\\\"))
            built += u"\\\\";
        built += *elements->machine_name;
    }
    built += u'\\';
    built += *elements->object_name;
    if (elements->instance_name && !elements->instance_name->empty()) {
        built += u'(';
        if (elements->parent_instance && !elements->parent_instance->empty()) {
            built += *elements->parent_instance;
            built += u'/';
        }
        built += *elements->instance_name;
        // Index 0 is written without a suffix, so the first instance reads "(app)" and not
        // "(app#0)".
        if (elements->instance_index != 0) {
            built += u'#';
            std::string digits = std::to_string(elements->instance_index);
            built.append(digits.begin(), digits.end());
        }
        built += u')';
    }
    built += u'\\';
    built += *elements->counter_name;
    *path = std::move(built);
    return PDH_CSTATUS_VALID_DATA;
}
