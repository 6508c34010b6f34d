#include "velkor_agent/active_thread.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "velkor_agent/agent_settings.h"
#include "velkor_agent/agent_run.h"
#include "velkor_agent/value_buffer.h"
#include "vlkcommon/global_regexp.h"
#include "vlkcommon/process_title.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/steady_clock.h"
#include "vlkcommon/str_util.h"
#include "vlklog/log.h"
#include "vlkitems/evaluate.h"
#include "vlkitems/item_key.h"

namespace {

constexpr const char* NOT_SUPPORTED_VALUE = "VLK_NOTSUPPORTED";

const char* own_hostname()
{
    return settings.hostname ? settings.hostname->c_str() : "";
}

// Parameter n into a buffer of `size` bytes; nullopt when missing or too long.
std::optional<std::string> key_param(const char* params, int n, size_t size)
{
    std::string buf(size, '\0');
    // A missing parameter and one that does not fit give the same nullopt, so callers cannot tell
    // them apart.
    if (get_key_param(params, n, buf.data(), size) != 0)
        return std::nullopt;
    // Cuts the string at the terminator. Without this, "skip" read into 16 bytes would keep length
    // 16 and compare unequal to "skip".
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

int parse_maxlines(const char* params, int n, int* maxlines)
{
    const auto text = key_param(params, n, LOG_NUMBER_SIZE);
    if (!text || text->empty()) {
        *maxlines = settings.max_lines_per_second;
        return SUCCEED;
    }
    *maxlines = std::atoi(text->c_str());
    return *maxlines >= MIN_MAXLINES && *maxlines <= settings.max_lines_per_second_limit ? SUCCEED : FAIL;
}

// The comparison is case-sensitive, and on FAIL *mode keeps the value it had.
int parse_mode(const char* params, int n, int* mode)
{
    const auto text = key_param(params, n, LOG_NUMBER_SIZE);
    if (!text || text->empty() || *text == "all") {
        *mode = LOG_MODE_ALL;
        return SUCCEED;
    }
    if (*text == "skip") {
        *mode = LOG_MODE_SKIP;
        return SUCCEED;
    }
    return FAIL;
}

// A value of the check under its key_orig, from this host.
pending_value_t check_value(const active_check_t& check, std::string text)
{
    pending_value_t value;
    value.host = own_hostname();
    value.key = check.key_orig;
    value.value = std::move(text);
    return value;
}

void report_not_supported(active_check_t* check, int kind)
{
    check->status = CHECK_NOT_SUPPORTED;
    vlk_log(LOGLVL_WARNING, "Active check [%s] is not supported. Disabled.", check->key.c_str());
    pending_value_t value = check_value(*check, NOT_SUPPORTED_VALUE);
    value.lastlogsize = check->position.lastlogsize;
    if (kind == CHECK_KIND_LOGRT)
        value.mtime = check->position.mtime;
    process_value(std::move(value));
}

// The returned reader may be empty, so the caller has to test it before calling.
const log_reader_t& reader_of(int kind)
{
    log_readers_t& readers = active_log_readers();
    switch (kind) {
    case CHECK_KIND_LOG:
        return readers.log;
    case CHECK_KIND_LOGRT:
        return readers.logrt;
    default:
        return readers.eventlog;
    }
}

void process_ordinary_check(active_check_t* check)
{
    // A stopping agent starts no new evaluation; the exit waits for the one in progress.
    if (agent_running.load() != 1)
        return;
    item_result_t result;
    evaluate_item(check->key.c_str(), 0, &result);

    const char* value = result_get_text(&result);
    if (value == nullptr)
        value = static_cast<const char*>(result_get_value(&result, RESULT_HAS_MSG));
    if (value != nullptr) {
        vlk_log(LOGLVL_DEBUG, "For key [%s] received value [%s]", check->key.c_str(), value);
        process_value(check_value(*check, value));
        if (std::strcmp(value, NOT_SUPPORTED_VALUE) == 0) {
            check->status = CHECK_NOT_SUPPORTED;
            vlk_log(LOGLVL_WARNING, "Active check [%s] is not supported. Disabled.", check->key.c_str());
        }
    }
    result_free(&result);
}

}  // namespace

// The bracket is part of each prefix, so "logrt[" cannot match "log[" and the order of the tests
// does not matter. A bare "log" without parameters is an ordinary key.
int active_check_kind(const char* key)
{
    if (std::strncmp(key, "log[", 4) == 0)
        return CHECK_KIND_LOG;
    if (std::strncmp(key, "logrt[", 6) == 0)
        return CHECK_KIND_LOGRT;
    if (std::strncmp(key, "eventlog[", 9) == 0)
        return CHECK_KIND_EVENTLOG;
    return CHECK_KIND_ORDINARY;
}

// Only the path must be present; the other texts fall back to empty and maxlines and mode to their
// defaults. On FAIL the structure may be partly filled, so its contents must not be used.
int parse_log_check_params(const char* key, int kind, log_check_params_t* params)
{
    char text[LOG_PARAM_SIZE];
    if (split_item_key(key, nullptr, 0, text, sizeof(text)) != 2)
        return FAIL;
    const int max_params = kind == CHECK_KIND_EVENTLOG ? MAX_EVENTLOG_PARAMS : MAX_LOG_PARAMS;
    if (count_key_params(text) > max_params)
        return FAIL;

    auto path = key_param(text, 1, LOG_PARAM_SIZE);
    if (!path)
        return FAIL;
    params->path = std::move(*path);
    params->pattern = key_param(text, 2, LOG_PARAM_SIZE).value_or("");

    if (kind == CHECK_KIND_EVENTLOG) {
        params->severity = key_param(text, 3, LOG_PARAM_SIZE).value_or("");
        params->source = key_param(text, 4, LOG_PARAM_SIZE).value_or("");
        params->eventid = key_param(text, 5, LOG_PARAM_SIZE).value_or("");
        if (parse_maxlines(text, 6, &params->maxlines) != SUCCEED)
            return FAIL;
        return parse_mode(text, 7, &params->mode);
    }

    params->encoding = key_param(text, 3, LOG_ENCODING_SIZE).value_or("");
    to_upper_inplace(params->encoding.data());
    if (parse_maxlines(text, 4, &params->maxlines) != SUCCEED)
        return FAIL;
    return parse_mode(text, 5, &params->mode);
}

log_readers_t& active_log_readers()
{
    static log_readers_t readers;
    return readers;
}

void end_log_readers_pass()
{
    if (const auto& end_pass = active_log_readers().end_pass)
        end_pass();
}

// The code is not the event type itself: type 1 gives 4 and type 16 gives 7, while an unlisted
// type such as 32 is passed through as 32. The names are string literals, so the caller frees
// nothing.
void eventlog_severity(int event_type, int* code, const char** name)
{
    switch (event_type) {
    case 0:
    case 4:
        *code = 1;
        *name = "Information";
        break;
    case 1:
        *code = 4;
        *name = "Error";
        break;
    case 2:
        *code = 2;
        *name = "Warning";
        break;
    case 8:
        *code = 8;
        *name = "Success Audit";
        break;
    case 16:
        *code = 7;
        *name = "Failure Audit";
        break;
    default:
        // No filter written for the known names should take a record of an unknown type.
        *code = event_type;
        *name = "Unknown";
        break;
    }
}

namespace {

bool read_log_check(active_check_t* check, int kind, const log_check_params_t& params, const log_reader_t& reader,
                    active_pass_t* pass);

}  // namespace

namespace {

// True when a filter of the check names a global regular expression that the list of checks
// brought but the agent set aside; the reason is logged.
bool names_refused_regexp(const active_check_t& check, int kind, const log_check_params_t& params)
{
    const active_regexps_t& regexps = active_regexp_list();
    const std::string* filters[] = {&params.pattern, &params.severity, &params.eventid};
    const size_t used = kind == CHECK_KIND_EVENTLOG ? 3 : 1;
    for (size_t i = 0; i < used; i++) {
        if (const char* why = global_regexp_refusal(regexps.list, regexps.count, filters[i]->c_str())) {
            vlk_log(LOGLVL_WARNING,
                    "Active check [%s] names the global regular expression \"%s\", which is not used: %s",
                    check.key.c_str(), filters[i]->c_str() + 1, why);
            return true;
        }
    }
    return false;
}

}  // namespace

bool process_log_check(active_check_t* check, int kind, active_pass_t* pass)
{
    active_pass_t fresh;
    if (pass == nullptr)
        pass = &fresh;
    log_check_params_t params;
    if (parse_log_check_params(check->key.c_str(), kind, &params) != SUCCEED ||
        names_refused_regexp(*check, kind, params)) {
        report_not_supported(check, kind);
        return true;
    }
    if (params.mode == LOG_MODE_ALL)
        check->start_at_end = 0;

    const log_reader_t& reader = reader_of(kind);
    if (!reader) {
        vlk_log(LOGLVL_DEBUG, "Active check [%s]: this build cannot read this kind of log", check->key.c_str());
        report_not_supported(check, kind);
        return true;
    }

    const bool done = read_log_check(check, kind, params, reader, pass);
    // A check that stopped for the buffer goes on in the same pass once the buffer has gone:
    // its file stays open till then (reopening it every BufferSize / 2 lines costs more than
    // reading them, under Wine most of all).
    if (done || !pass->stop_when_due)
        end_log_readers_pass();
    return done;
}

namespace {

// Whether the pass must stop before the next line or record: what is read moves the check's
// position on, so nothing is read that its value could not be stored for.
bool stop_for_buffer(const active_pass_t& pass)
{
    const value_buffer_t* buf = thread_value_buffer();
    return pass.stop_when_due ? buffer_due(buf, steady_seconds()) : !persistent_room(buf);
}

// The value of a line or record passed on, with the position after it.
pending_value_t log_value(const active_check_t& check, int kind, std::string text)
{
    pending_value_t value = check_value(check, std::move(text));
    value.lastlogsize = check.position.lastlogsize;
    if (kind == CHECK_KIND_LOGRT)
        value.mtime = check.position.mtime;
    value.persistent = 1;
    return value;
}

// The pass of process_log_check over a check with valid parameters and a reader.
bool read_log_check(active_check_t* check, int kind, const log_check_params_t& params, const log_reader_t& reader,
                    active_pass_t* pass)
{
    const active_regexps_t& regexps = active_regexp_list();
    const long long max_sent = static_cast<long long>(params.maxlines) * check_interval(*check);
    const long long max_read = 4 * max_sent;

    // The filters are compiled once for the pass, not looked up for every line.
    struct pass_filters_t {
        regexp_filter_t pattern, severity, eventid;
        ~pass_filters_t()
        {
            regexp_filter_free(&pattern);
            regexp_filter_free(&severity);
            regexp_filter_free(&eventid);
        }
    } filters;
    regexp_filter_init(&filters.pattern, regexps.list, regexps.count, params.pattern.c_str(), 1);
    if (kind == CHECK_KIND_EVENTLOG) {
        regexp_filter_init(&filters.severity, regexps.list, regexps.count, params.severity.c_str(), 0);
        regexp_filter_init(&filters.eventid, regexps.list, regexps.count, params.eventid.c_str(), 1);
    }

    log_read_t record;
    for (;;) {
        if (stop_for_buffer(*pass)) {
            // The store's own warning: the line waits for a later pass, as if it had been refused.
            if (!pass->stop_when_due)
                vlk_log(LOGLVL_WARNING, "buffer is full, cannot store persistent value");
            return false;
        }
        // A failed read leaves the position as it was; the check is reported with it.
        const uint64_t lastlogsize = check->position.lastlogsize;
        const int mtime = check->position.mtime;
        record = log_read_t{};
        if (reader(params, check->start_at_end, &check->position, &record) != SUCCEED) {
            check->position.lastlogsize = lastlogsize;
            check->position.mtime = mtime;
            check->position.follow.known = false;
            report_not_supported(check, kind);
            return true;
        }
        check->start_at_end = 0;
        if (!record.text.has_value())
            return true;

        if (kind == CHECK_KIND_EVENTLOG) {
            int severity = 0;
            const char* severity_name = nullptr;
            eventlog_severity(record.event_type, &severity, &severity_name);
            char eventid_text[32];
            std::snprintf(eventid_text, sizeof(eventid_text), "%lu", record.eventid);
            const char* source = record.source ? record.source->c_str() : "";
            if (regexp_filter_passes(&filters.pattern, record.text->c_str(), record.text->size()) == SUCCEED &&
                regexp_filter_passes(&filters.severity, severity_name,
                                     severity_name != nullptr ? std::strlen(severity_name) : 0) == SUCCEED &&
                (params.source.empty() || params.source == source) &&
                regexp_filter_passes(&filters.eventid, eventid_text, std::strlen(eventid_text)) == SUCCEED) {
                pending_value_t value = log_value(*check, kind, std::move(*record.text));
                value.timestamp = record.timestamp;
                value.source = std::move(record.source);
                value.severity = severity;
                value.eventid = static_cast<int>(record.eventid);
                // There is room: stop_for_buffer said so before the read.
                process_value(std::move(value));
                pass->sent++;
            }
        } else if (regexp_filter_passes(&filters.pattern, record.text->c_str(), record.text->size()) == SUCCEED) {
            process_value(log_value(*check, kind, std::move(*record.text)));
            pass->sent++;
        }
        pass->read++;
        if (pass->sent >= max_sent || pass->read >= max_read)
            return true;
    }
}

}  // namespace

bool run_active_pass(active_pass_t* pass)
{
    vlk_log(LOGLVL_DEBUG, "In %s()", "run_active_pass");

    std::vector<active_check_t>& list = active_check_list();
    bool over = true;
    for (; pass->next < list.size(); pass->next++, pass->sent = 0, pass->read = 0) {
        active_check_t& check = list[pass->next];
        if (check.status != CHECK_ACTIVE || check.nextcheck > pass->now)
            continue;

        const int kind = active_check_kind(check.key.c_str());
        if (kind == CHECK_KIND_ORDINARY) {
            // Its value is worked out only once there is room for it.
            if (pass->stop_when_due && buffer_due(thread_value_buffer(), steady_seconds())) {
                over = false;
                break;
            }
            process_ordinary_check(&check);
        } else if (!process_log_check(&check, kind, pass)) {
            over = false;
            break;
        }
        check.nextcheck = steady_seconds() + check_interval(check);
    }

    vlk_log(LOGLVL_DEBUG, "End of %s():%s", "run_active_pass", over ? "over" : "stopped for the buffer");
    return over;
}

void process_active_checks(const char* server, uint16_t port)
{
    vlk_log(LOGLVL_DEBUG, "In %s('%s',%hu)", "process_active_checks", server, port);

    active_pass_t pass;
    pass.now = steady_seconds();
    pass.stop_when_due = true;
    while (!run_active_pass(&pass) && pass.stop_when_due) {
        // The buffer goes before the next value, as it would at the next send. When it cannot
        // go, the pass goes on without sending: a server that is down is tried again at the
        // thread's next send, not once per value.
        if (send_buffer(server, port) != SUCCEED || buffer_due(thread_value_buffer(), steady_seconds()))
            pass.stop_when_due = false;
        if (agent_running.load() != 1)
            break;
    }
    end_log_readers_pass();

    vlk_log(LOGLVL_DEBUG, "End of %s()", "process_active_checks");
}

void active_checks_worker(std::unique_ptr<thread_args_t> args)
{
    vlk_log(LOGLVL_WARNING, "agent #%d started [active checks]", args->thread_number);
    const auto* server = static_cast<const active_server_t*>(args->object);
    const std::string host = server->host;
    const uint16_t port = server->port;
    args.reset();

    init_active_metrics();

    // All three are due in the first round.
    int64_t nextsend = 0;
    int64_t nextrefresh = 0;
    int64_t nextcheck = 0;

    while (agent_running.load() == 1) {
        if (steady_seconds() >= nextsend) {
            send_buffer(host.c_str(), port);
            nextsend = steady_seconds() + 1;
        }

        if (steady_seconds() >= nextrefresh) {
            set_process_title("poller [getting list of active checks]");
            if (refresh_active_checks(host.c_str(), port) == FAIL)
                nextrefresh = steady_seconds() + ACTIVE_RETRY_SECONDS;
            else
                nextrefresh = steady_seconds() + settings.refresh_active_checks;
        }

        if (steady_seconds() >= nextcheck && persistent_room(thread_value_buffer())) {
            set_process_title("poller [processing active checks]");
            process_active_checks(host.c_str(), port);
            if (persistent_room(thread_value_buffer())) {
                nextcheck = get_min_nextcheck();
                if (nextcheck == FAIL)
                    nextcheck = steady_seconds() + ACTIVE_RETRY_SECONDS;
            }
        } else {
            vlk_log(LOGLVL_DEBUG, "Sleeping for %d second(s)", 1);
            set_process_title("poller [sleeping for 1 second(s)]");
            wait_for_agent_stop(std::chrono::seconds(1));
        }
    }

    free_active_metrics();
    free_value_buffer();
    vlk_log(LOGLVL_ALWAYS, "velkor_agentd active check stopped");
    worker_left_loop();
}
