#include "velkor_agent/active_checks.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "velkor_agent/agent_settings.h"
#include "velkor_agent/value_buffer.h"
#include "vlkcommon/numbers.h"
#include "vlkcommon/regex.h"
#include "vlkcommon/utf8.h"
#include "vlkcommon/result_codes.h"
#include "vlkcomms/comms.h"
#include "vlkjson/json.h"
#include "vlklog/log.h"

namespace {

// The list and its index by key_orig, so that merging a reply costs time in proportion to
// its length.
struct check_list_t {
    // The index holds positions in this vector, so checks may only be appended, or cleared
    // together with the index. Removing or sorting entries would make it point at the wrong
    // checks.
    std::vector<active_check_t> checks;
    std::unordered_map<std::string, size_t> by_key_orig;
};

// Heap-held so that the thread's exit needs no thread-local destructor.
thread_local check_list_t* check_list = nullptr;
thread_local active_regexps_t regexps;

// What the rules of the list being read use of the limits, and what was set aside.
struct regexp_intake_t {
    int used = 0;     // rules in use, against GLOBAL_REGEXP_MAX_COUNT
    size_t cost = 0;  // their estimated compiled size, against GLOBAL_REGEXP_MAX_TOTAL
    int over_limit = 0;
    std::vector<std::string> too_long; // names of the rules whose expression was too long
    std::string last_logged;           // what the refusals of the previous list logged
};
thread_local regexp_intake_t* intake = nullptr;

regexp_intake_t& thread_intake()
{
    if (intake == nullptr)
        intake = new regexp_intake_t;
    return *intake;
}

// Creates the list on first use, also after free_active_metrics, so callers never meet a null
// list.
check_list_t& thread_check_list()
{
    if (check_list == nullptr)
        check_list = new check_list_t;
    return *check_list;
}

void warn_missing_tag(const char* tag)
{
    vlk_log(LOGLVL_WARNING, "Unable to retrieve value of tag \"%s\"", tag);
}

// Reads a tag that must be present and not empty.
bool read_required(const json_cursor_t* element, const char* tag, char* buf)
{
    return json_cursor_value_by_name(element, tag, buf, CHECK_VALUE_BUFFER_SIZE) == SUCCEED && buf[0] != '\0';
}

// One element of "data"; FAIL only when the element is not a bracketed container.
int parse_check_element(const char* p)
{
    json_cursor_t element;
    if (json_cursor_enter(p, &element) != SUCCEED)
        return FAIL;

    char key[CHECK_VALUE_BUFFER_SIZE];
    char key_orig[CHECK_VALUE_BUFFER_SIZE];
    char value[CHECK_VALUE_BUFFER_SIZE];

    if (!read_required(&element, "key", key)) {
        // An element that lacks a needed tag is logged and skipped, yet counts as a success, so
        // that one bad check does not cost the rest of the list.
        warn_missing_tag("key");
        return SUCCEED;
    }
    // Without its own key_orig a check is indexed by its key. Both buffers have the same size, so
    // the copy fits.
    if (!read_required(&element, "key_orig", key_orig))
        std::strcpy(key_orig, key);

    if (!read_required(&element, "delay", value)) {
        warn_missing_tag("delay");
        return SUCCEED;
    }
    const int refresh = leading_int(value);

    uint64_t lastlogsize = 0;
    if (!read_required(&element, "lastlogsize", value) ||
        parse_uint64(value, LASTLOGSIZE_MAX_DIGITS, &lastlogsize) != SUCCEED) {
        warn_missing_tag("lastlogsize");
        return SUCCEED;
    }

    int mtime = 0;
    if (read_required(&element, "mtime", value)) {
        // A file's modification time is not before 1970; a negative one would go back to the
        // server as a huge unsigned number.
        mtime = std::max(leading_int(value), 0);
    } else {
        // Unlike the tags above, a missing mtime only causes a warning, and the check is added
        // with 0.
        warn_missing_tag("mtime");
    }

    add_check(key, key_orig, refresh, lastlogsize, mtime);
    return SUCCEED;
}

constexpr const char* REFUSED_TOO_LONG = "its expression is longer than 2047 bytes";
constexpr const char* REFUSED_OVER_LIMIT =
    "the list of checks brought more global regular expressions than the agent takes (1000 rules,"
    " 32 MiB compiled)";

// Room for one character past GLOBAL_REGEXP_EXPRESSION_MAX bytes: a longer expression is then
// read as more than that, whatever character stands at the limit.
constexpr size_t EXPRESSION_BUFFER_SIZE = GLOBAL_REGEXP_EXPRESSION_MAX + 1 + UTF8_MAX_SEQUENCE;

// Adds a rule within the limits of one list, or refuses it.
void take_regexp(const char* name, const char* expression, int expression_type, char exp_delimiter,
                 int case_sensitive)
{
    regexp_intake_t& in = thread_intake();
    if (std::strlen(expression) > GLOBAL_REGEXP_EXPRESSION_MAX) {
        // Kept as far as it fits, cut before a character that does not.
        std::string kept(expression, GLOBAL_REGEXP_EXPRESSION_MAX);
        size_t end = kept.size();
        while (end > 0 && (static_cast<unsigned char>(expression[end]) & 0xC0) == 0x80)
            end--;
        kept.resize(end);
        global_regexp_add_refused(&regexps.list, &regexps.capacity, &regexps.count, name, kept.c_str(),
                                  expression_type, exp_delimiter, case_sensitive, REFUSED_TOO_LONG);
        in.too_long.emplace_back(name);
        return;
    }
    size_t cost = global_regexp_cost(expression, expression_type, case_sensitive);
    // A pattern refused for its own size is compiled to nothing and holds nothing.
    if (cost > REGEX_COMPILE_LIMIT)
        cost = 0;
    if (in.used >= GLOBAL_REGEXP_MAX_COUNT || cost > GLOBAL_REGEXP_MAX_TOTAL - in.cost) {
        global_regexp_add_refused(&regexps.list, &regexps.capacity, &regexps.count, name, expression,
                                  expression_type, exp_delimiter, case_sensitive, REFUSED_OVER_LIMIT);
        in.over_limit++;
        return;
    }
    in.used++;
    in.cost += cost;
    global_regexp_add(&regexps.list, &regexps.capacity, &regexps.count, name, expression, expression_type,
                      exp_delimiter, case_sensitive);
}

void start_regexps()
{
    regexp_intake_t& in = thread_intake();
    global_regexp_clear(regexps.list, &regexps.count);
    in.used = 0;
    in.cost = 0;
    in.over_limit = 0;
    in.too_long.clear();
}

// Logs what the list's rules lost, once: a server sends the same list again at every refresh,
// and the same refusals are not logged again until they change.
void log_refused_regexps()
{
    regexp_intake_t& in = thread_intake();
    std::string text;
    constexpr size_t NAMES_SHOWN = 10;
    for (size_t i = 0; i < in.too_long.size() && i < NAMES_SHOWN; i++)
        text.append(i == 0 ? "" : ", ").append("\"").append(in.too_long[i]).append("\"");
    if (in.too_long.size() > NAMES_SHOWN)
        text.append(" and ").append(std::to_string(in.too_long.size() - NAMES_SHOWN)).append(" more");
    std::string summary = text;
    if (in.over_limit > 0)
        summary.append("|").append(std::to_string(in.over_limit));
    if (summary == in.last_logged)
        return;
    in.last_logged = summary;
    if (!in.too_long.empty())
        vlk_log(LOGLVL_WARNING,
                "global regular expression %s not used: %s; checks that name %s are not supported", text.c_str(),
                REFUSED_TOO_LONG, in.too_long.size() == 1 ? "it" : "them");
    if (in.over_limit > 0)
        vlk_log(LOGLVL_WARNING,
                "%d of the %d global regular expressions of the list of checks are past the limits and not used:"
                " the agent takes at most %d, of %d MiB compiled together; checks that name them are not supported",
                in.over_limit, regexps.count, GLOBAL_REGEXP_MAX_COUNT, static_cast<int>(GLOBAL_REGEXP_MAX_TOTAL >> 20));
}

// One element of "regexp"; FAIL only when the element is not a bracketed container.
int parse_regexp_element(const char* p)
{
    json_cursor_t element;
    if (json_cursor_enter(p, &element) != SUCCEED)
        return FAIL;

    char name[CHECK_VALUE_BUFFER_SIZE];
    char expression[EXPRESSION_BUFFER_SIZE];
    char value[CHECK_VALUE_BUFFER_SIZE];

    if (json_cursor_value_by_name(&element, "name", name, sizeof(name)) != SUCCEED) {
        warn_missing_tag("name");
        return SUCCEED;
    }
    if (json_cursor_value_by_name(&element, "expression", expression, sizeof(expression)) != SUCCEED ||
        expression[0] == '\0') {
        warn_missing_tag("expression");
        return SUCCEED;
    }
    if (!read_required(&element, "expression_type", value)) {
        warn_missing_tag("expression_type");
        return SUCCEED;
    }
    const int expression_type = leading_int(value);
    if (json_cursor_value_by_name(&element, "exp_delimiter", value, sizeof(value)) != SUCCEED) {
        warn_missing_tag("exp_delimiter");
        return SUCCEED;
    }
    const char exp_delimiter = value[0];
    if (!read_required(&element, "case_sensitive", value)) {
        warn_missing_tag("case_sensitive");
        return SUCCEED;
    }
    take_regexp(name, expression, expression_type, exp_delimiter, leading_int(value));
    return SUCCEED;
}

}  // namespace

active_regexps_t& active_regexp_list()
{
    return regexps;
}

// Reads the number at the start of the text and ignores what follows: " -12abc" gives -12, "30s"
// gives 30, and text without leading digits gives 0. Values out of range are clamped to INT_MIN or
// INT_MAX.
int leading_int(const char* text)
{
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)) != 0)
        p++;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    // The magnitude stops growing at that of INT_MIN, so no digit can overflow it.
    constexpr long long LIMIT = static_cast<long long>(INT_MAX) + 1;
    // For "2147483650" the last step computes 2147483650 and cuts it to 2147483648, which ends the
    // loop. With a minus sign that is exactly INT_MIN; without one the last line lowers it to
    // INT_MAX, 2147483647.
    long long magnitude = 0;
    for (; *p >= '0' && *p <= '9' && magnitude < LIMIT; p++)
        magnitude = std::min(magnitude * 10 + (*p - '0'), LIMIT);
    if (negative)
        return static_cast<int>(-magnitude);
    return static_cast<int>(std::min(magnitude, static_cast<long long>(INT_MAX)));
}

// The minimum is applied on reading, so check.refresh keeps the server's value and add_check can
// tell whether that value has changed.
int check_interval(const active_check_t& check)
{
    return std::max(check.refresh, MIN_CHECK_INTERVAL);
}

std::vector<active_check_t>& active_check_list()
{
    return thread_check_list().checks;
}

void init_active_metrics()
{
    vlk_log(LOGLVL_DEBUG, "In init_active_metrics()");
    check_list_t& list = thread_check_list();
    list.checks.clear();
    list.by_key_orig.clear();
    init_value_buffer();
}

// The checks stay in the list with their positions, and only add_check makes them active again.
void disable_all_metrics()
{
    vlk_log(LOGLVL_DEBUG, "In disable_all_metrics()");
    for (active_check_t& check : active_check_list())
        check.status = CHECK_NOT_SUPPORTED;
}

void add_check(const char* key, const char* key_orig, int refresh, uint64_t lastlogsize, int mtime)
{
    vlk_log(LOGLVL_DEBUG, "In %s() key:'%s' refresh:%d lastlogsize:%llu mtime:%d", "add_check", key, refresh,
            static_cast<unsigned long long>(lastlogsize), mtime);

    check_list_t& list = thread_check_list();
    const auto [slot, added] = list.by_key_orig.try_emplace(key_orig, list.checks.size());

    if (!added) {
        active_check_t* found = &list.checks[slot->second];
        // While the key stays the same the agent's own position is newer than the server's.
        if (found->key != key) {
            found->key = key;
            found->position = log_position_t{lastlogsize, mtime, {}};
        }
        if (found->refresh != refresh) {
            found->refresh = refresh;
            found->nextcheck = 0;
        }
        found->status = CHECK_ACTIVE;
    } else {
        active_check_t check;
        check.key = key;
        check.key_orig = key_orig;
        check.refresh = refresh;
        check.position.lastlogsize = lastlogsize;
        check.position.mtime = mtime;
        check.nextcheck = 0;
        check.status = CHECK_ACTIVE;
        check.start_at_end = lastlogsize == 0 ? 1 : 0;
        list.checks.push_back(std::move(check));
    }

    vlk_log(LOGLVL_DEBUG, "End of %s()", "add_check");
}

int64_t get_min_nextcheck()
{
    vlk_log(LOGLVL_DEBUG, "In get_min_nextcheck()");
    // FAIL doubles as "none found yet" and is what the caller gets when the list is empty or has
    // no active check.
    int64_t min = FAIL;
    for (const active_check_t& check : active_check_list()) {
        if (check.status != CHECK_ACTIVE)
            continue;
        if (min == FAIL || check.nextcheck < min)
            min = check.nextcheck;
    }
    return min;
}

int parse_list_of_checks(char* text)
{
    vlk_log(LOGLVL_DEBUG, "In parse_list_of_checks()");

    disable_all_metrics();

    json_cursor_t reply;
    json_cursor_t data;
    char value[CHECK_VALUE_BUFFER_SIZE];

    if (json_cursor_open(text, &reply) != SUCCEED ||
        json_cursor_value_by_name(&reply, "response", value, sizeof(value)) != SUCCEED)
        goto json_error;

    if (std::string_view(value) != "success") {
        if (json_cursor_value_by_name(&reply, "info", value, sizeof(value)) == SUCCEED)
            vlk_log(LOGLVL_WARNING, "No active checks on server: %s", value);
        else
            vlk_log(LOGLVL_WARNING, "No active checks on server");
        return FAIL;
    }

    if (json_cursor_enter_by_name(&reply, "data", &data) != SUCCEED)
        goto json_error;

    for (const char* p = json_cursor_next_element(&data, nullptr); p != nullptr;
         p = json_cursor_next_element(&data, p)) {
        if (parse_check_element(p) != SUCCEED)
            goto json_error;
    }

    start_regexps();
    if (json_cursor_enter_by_name(&reply, "regexp", &data) == SUCCEED) {
        for (const char* p = json_cursor_next_element(&data, nullptr); p != nullptr;
             p = json_cursor_next_element(&data, p)) {
            if (parse_regexp_element(p) != SUCCEED) {
                log_refused_regexps();
                goto json_error;
            }
        }
    }
    log_refused_regexps();
    return SUCCEED;

json_error:
    vlk_log(LOGLVL_ERROR, "Can't parse list of active checks. %s", json_last_error());
    return FAIL;
}

void build_active_checks_request(std::string* text)
{
    json_builder_t j;
    json_builder_init(&j, ACTIVE_REQUEST_RESERVE);
    json_builder_add_string(&j, "request", "active checks", JSON_OUT_QUOTED);
    json_builder_add_string(&j, "host", settings.hostname ? settings.hostname->c_str() : "", JSON_OUT_QUOTED);
    // Address and port are sent only when they tell the server something: the first entry of a
    // list, so "a,b" sends "a", and a port other than the default.
    if (settings.listen_ip.has_value()) {
        const std::string& ips = *settings.listen_ip;
        const std::string first = ips.substr(0, ips.find(','));
        json_builder_add_string(&j, "ip", first.c_str(), JSON_OUT_QUOTED);
    }
    if (settings.listen_port != DEFAULT_LISTEN_PORT)
        json_builder_add_uint64(&j, "port", static_cast<uint64_t>(settings.listen_port));
    // The text is copied out before the builder and its buffer are freed.
    text->assign(j.text, j.length);
    json_builder_free(&j);
}

int refresh_active_checks(const char* host, uint16_t port)
{
    vlk_log(LOGLVL_DEBUG, "refresh_active_checks('%s',%u)", host, static_cast<unsigned>(port));

    std::string request;
    build_active_checks_request(&request);

    const vlk_peer_t server{settings.source_ip ? settings.source_ip->c_str() : nullptr, host, port};
    const int ret = vlk_tcp_exchange(server, vlk_deadline_after(settings.timeout),
                                     [&](vlk_connection_t* c, const vlk_deadline_t& deadline) {
                                         vlk_log(LOGLVL_DEBUG, "Sending [%s]", request.c_str());
                                         if (vlk_socket_send(c, request.c_str(), SEND_WITH_HEADER, deadline) != SUCCEED)
                                             return FAIL;
                                         vlk_log(LOGLVL_DEBUG, "Before read");
                                         char* reply = nullptr;
                                         if (vlk_socket_recv(c, &reply, RECV_UNTIL_CLOSE, deadline) == FAIL)
                                             return FAIL;
                                         vlk_log(LOGLVL_DEBUG, "Got [%s]", reply);
                                         parse_list_of_checks(reply);
                                         return SUCCEED;
                                     });
    if (ret != SUCCEED)
        vlk_log(LOGLVL_DEBUG, "Get active checks error: %s", vlk_socket_error_text());
    return ret;
}

void free_active_metrics()
{
    vlk_log(LOGLVL_DEBUG, "In free_active_metrics()");
    delete check_list;
    check_list = nullptr;
    global_regexp_free(&regexps.list, &regexps.capacity, &regexps.count);
    delete intake;
    intake = nullptr;
}
