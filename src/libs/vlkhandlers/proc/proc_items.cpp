/*
 * Counts processes by name and owner, and combines one numeric attribute over the processes that
 * share a name. Both handlers parse their parameters, take the current table of calls from
 * proc_slot and hand its enumerate call a visitor with a context struct on their own stack; the
 * visitor filters and accumulates, and the handler then turns the context into the result.
 * Replacing the table through install_service redirects later calls of both handlers.
 * list_process_ids stands apart, as a growing-array helper for platforms that list identifiers.
 */
#include "vlkhandlers/proc/proc_items.h"

#include <cstring>
#include <iterator>

#include "vlkcommon/result_codes.h"
#include "vlkcommon/service_slot.h"
#include "vlkitems/item_key.h"

namespace {

constexpr int PROC_NUM_MAX_PARAMS = 2;
constexpr int PROC_INFO_MAX_PARAMS = 3;
// Names and users of up to 259 characters; a longer parameter does not fit.
constexpr size_t PROC_PARAM_SIZE = 260;

// parse_proc_attribute casts the index to proc_attribute_t, so the words must keep the enum's
// order: "pf" at index 2 is PROC_ATTR_PF.
constexpr const char* attribute_words[] = {
    "vmsize", "wkset", "pf", "ktime", "utime", "gdiobj", "userobj",
    "io_read_b", "io_read_op", "io_write_b", "io_write_op", "io_other_b", "io_other_op",
};

constexpr const char* aggregate_words[] = {"min", "max", "avg", "sum"};

// false when the parameter does not fit; buf is then "".
bool read_param(const char* params, int n, char* buf, size_t size)
{
    if (get_key_param(params, n, buf, size) == 0)
        return true;
    buf[0] = '\0';
    return false;
}

// Changes A to Z alone, whatever the locale, so the bytes of multi-byte UTF-8 characters are
// compared exactly.
char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

struct count_visit_t {
    const proc_source_t* source = nullptr;
    const char* name = "";
    const char* user = "";
    uint64_t count = 0;
    std::string text;
};

// Returns true even for a process that fails a filter, because false would end the listing early.
// An empty filter skips its lookup, so a process with an unreadable owner still counts when no
// user was asked for.
bool count_one(void* context, void* process)
{
    auto* c = static_cast<count_visit_t*>(context);
    if (c->name[0] != '\0' &&
        (!c->source->name(process, &c->text) || !proc_text_matches(c->name, c->text.c_str())))
        return true;
    if (c->user[0] != '\0' &&
        (!c->source->owner(process, &c->text) || !proc_text_matches(c->user, c->text.c_str())))
        return true;
    c->count++;
    return true;
}

// matched is the k passed to proc_aggregate. With no match, accumulator keeps its 0.0 and becomes
// the item's value.
struct info_visit_t {
    const proc_source_t* source = nullptr;
    const char* name = "";
    proc_attribute_t attribute = PROC_ATTR_VMSIZE;
    proc_aggregate_t type = PROC_AGG_AVG;
    size_t matched = 0;
    double accumulator = 0.0;
    bool unsupported = false;
    std::string text;
};

bool aggregate_one(void* context, void* process)
{
    auto* c = static_cast<info_visit_t*>(context);
    if (!c->source->name(process, &c->text) || !proc_text_matches(c->name, c->text.c_str()))
        return true;
    double value = 0.0;
    const int status = c->source->attribute(process, c->attribute, &value);
    if (status == PROC_VALUE_UNSUPPORTED) {
        c->unsupported = true;
        return false;
    }
    // A skipped process leaves matched alone, so it does not weigh on the average.
    if (status != PROC_VALUE_OK)
        return true;
    c->accumulator = proc_aggregate(c->type, c->matched, c->accumulator, value);
    c->matched++;
    return true;
}

} // namespace

std::optional<proc_attribute_t> parse_proc_attribute(const char* word)
{
    for (size_t i = 0; i < std::size(attribute_words); i++) {
        if (std::strcmp(word, attribute_words[i]) == 0)
            return static_cast<proc_attribute_t>(i);
    }
    return std::nullopt;
}

std::optional<proc_aggregate_t> parse_proc_aggregate(const char* word)
{
    for (size_t i = 0; i < std::size(aggregate_words); i++) {
        if (std::strcmp(word, aggregate_words[i]) == 0)
            return static_cast<proc_aggregate_t>(i);
    }
    return std::nullopt;
}

// The average is kept running, without a separate sum: 10, 20 and 60 give 10, then (1*10+20)/2 =
// 15, then (2*15+60)/3 = 30. For min and max the first value replaces the initial 0.0, which would
// otherwise win as the minimum of positive values.
double proc_aggregate(proc_aggregate_t type, size_t k, double accumulator, double value)
{
    switch (type) {
    case PROC_AGG_MIN:
        return k == 0 || value < accumulator ? value : accumulator;
    case PROC_AGG_MAX:
        return k == 0 || value > accumulator ? value : accumulator;
    case PROC_AGG_AVG:
        return (static_cast<double>(k) * accumulator + value) / static_cast<double>(k + 1);
    case PROC_AGG_SUM:
        return accumulator + value;
    }
    return accumulator;
}

bool proc_text_matches(const char* wanted, const char* actual)
{
    for (; *wanted != '\0' && *actual != '\0'; wanted++, actual++) {
        if (ascii_lower(*wanted) != ascii_lower(*actual))
            return false;
    }
    // Both texts must end together, so "svchost" does not match "svchost.exe".
    return *wanted == '\0' && *actual == '\0';
}

bool list_process_ids(bool (*fill)(uint32_t* ids, size_t capacity, size_t* filled, void* context), void* context,
                      std::vector<uint32_t>* ids)
{
    size_t capacity = PROC_IDS_FIRST_CAPACITY;
    // With 5000 processes the first call fills all 4096 places, the second fills 5000 of 8192 and
    // the array is trimmed to 5000. Ten doublings reach the largest capacity, where even a full
    // array is accepted, so the loop ends.
    for (;;) {
        ids->resize(capacity);
        size_t filled = 0;
        if (!fill(ids->data(), capacity, &filled, context))
            return false;
        // A full array may have left processes out: ask again with more room.
        if (filled < capacity || capacity >= PROC_IDS_MAX_CAPACITY) {
            ids->resize(filled < capacity ? filled : capacity);
            return true;
        }
        capacity *= 2;
    }
}

namespace {

service_slot_t<proc_source_t> proc_slot{platform_proc_source};

}  // namespace

const proc_source_t* install_service(const proc_source_t* source)
{
    return proc_slot.exchange(source);
}

int proc_num_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > PROC_NUM_MAX_PARAMS)
        return HANDLER_FAIL;
    char name[PROC_PARAM_SIZE];
    char user[PROC_PARAM_SIZE];
    if (!read_param(params, 1, name, sizeof(name)))
        return HANDLER_FAIL;
    // The result is ignored on purpose: a user that does not fit leaves "", which count_one takes
    // as no filter. A name that does not fit fails the item instead.
    read_param(params, 2, user, sizeof(user));

    const proc_source_t& source = proc_slot.current();
    count_visit_t visit;
    visit.source = &source;
    visit.name = name;
    visit.user = user;
    if (!source.enumerate(count_one, &visit))
        return HANDLER_FAIL;
    set_result_ui64(result, visit.count);
    return HANDLER_OK;
}

int proc_info_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > PROC_INFO_MAX_PARAMS)
        return HANDLER_FAIL;
    char name[PROC_PARAM_SIZE];
    char attribute_word[PROC_PARAM_SIZE];
    char type_word[PROC_PARAM_SIZE];
    if (!read_param(params, 1, name, sizeof(name)) || name[0] == '\0')
        return HANDLER_FAIL;
    read_param(params, 2, attribute_word, sizeof(attribute_word));
    read_param(params, 3, type_word, sizeof(type_word));

    const auto attribute = parse_proc_attribute(attribute_word[0] == '\0' ? "vmsize" : attribute_word);
    const auto type = parse_proc_aggregate(type_word[0] == '\0' ? "avg" : type_word);
    if (!attribute.has_value() || !type.has_value())
        return HANDLER_FAIL;

    const proc_source_t& source = proc_slot.current();
    info_visit_t visit;
    visit.source = &source;
    visit.name = name;
    visit.attribute = *attribute;
    visit.type = *type;
    // A failed listing is no failure here: it finds no process.
    source.enumerate(aggregate_one, &visit);
    // Set when a matching process was asked for the attribute; if none matched, the item succeeds
    // with 0.
    if (visit.unsupported)
        return HANDLER_FAIL;
    set_result_dbl(result, visit.accumulator);
    return HANDLER_OK;
}
