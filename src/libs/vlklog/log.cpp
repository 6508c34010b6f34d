#include "vlklog/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "vlkcommon/console.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/service_slot.h"
#include "vlkcommon/str_util.h"
#include "vlkcommon/utf16.h"
#include "vlklog/error_text.h"
#include "vlklog/log_platform.h"
#include "vlklog/named_mutex.h"

namespace {

// What the cut adds to a message, at most: " ... [cut: " and "bytes in all]" around 20 digits.
constexpr size_t CUT_NOTE_MAX = 64;
constexpr uint64_t BYTES_PER_MEGABYTE = 1048576;
constexpr const char16_t* LOG_MUTEX_NAME = u"VLK_MUTEX_LOG";

// Until the log is opened every message goes to standard error with threshold 3.
std::atomic<int> log_target{LOG_TARGET_CONSOLE};
std::atomic<int> log_threshold{LOGLVL_WARNING};
std::atomic<int> log_file_size_mb{log_config_t{}.file_size_mb};

// The file target's state. log_file_guard keeps the threads of this process off the mutex
// handle while vlk_log_close destroys it; the named mutex itself excludes other processes.
std::mutex log_file_guard;
std::string log_path;
named_mutex_t log_mutex;

const char* console_format(int level)
{
    switch (level) {
    case LOGLVL_CRITICAL: return "ERROR: %s";
    case LOGLVL_ERROR: return "Error: %s";
    case LOGLVL_WARNING: return "Warning: %s";
    case LOGLVL_DEBUG: return "DEBUG: %s";
    default: return "%s";
    }
}

void write_line_prefix(std::FILE* file, const log_time_t& now)
{
    std::fprintf(file, "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld ", current_thread_id(), now.year, now.month,
                 now.day, now.hour, now.minute, now.second, now.milliseconds);
}

// Called with the log mutex held. When the rename fails the log is truncated and says why,
// so that it cannot grow without limit.
void rotate_log_file()
{
    char backup[MAX_LOG_PATH_LEN + 1];
    std::snprintf(backup, sizeof(backup), "%s.old", log_path.c_str());

    int rename_error;
    if (log_path == backup) {
        // A path of the full length leaves no room for the suffix: deleting the "backup"
        // would delete the log itself.
        rename_error = ENAMETOOLONG;
    } else {
        log_file_remove(backup);
        if (log_file_rename(log_path.c_str(), backup) == SUCCEED)
            return;
        rename_error = errno;
    }

    std::FILE* file = log_file_open_truncate(log_path.c_str());
    if (file == nullptr)
        return;
    log_time_t now;
    log_local_time(&now);
    write_line_prefix(file, now);
    std::fprintf(file, "cannot rename log file \"%s\" to \"%s\": %s\n", log_path.c_str(), backup,
                 errno_text(rename_error));
    write_line_prefix(file, now);
    std::fprintf(file,
                 "Logfile \"%s\" size reached configured limit LogFileSize. Renaming the logfile to \"%s\" and "
                 "starting a new logfile failed. The logfile was truncated and started from beginning.\n",
                 log_path.c_str(), backup);
    std::fclose(file);
}

// The message as it is written: cut to LOG_MESSAGE_MAX bytes and escaped. It is formatted once
// into a bounded buffer, so a huge argument is never copied whole.
std::string format_message(const char* format, va_list args)
{
    // One byte more than is kept, to see whether the cut falls inside a UTF-8 sequence.
    static thread_local char buffer[LOG_MESSAGE_MAX + 2];
    const int full = std::vsnprintf(buffer, sizeof(buffer), format, args);
    size_t length;
    size_t total;
    if (full < 0) {
        // An encoding error or a text beyond INT_MAX: keep what was stored.
        buffer[sizeof(buffer) - 1] = '\0';
        length = std::strlen(buffer);
        total = length;
    } else {
        total = static_cast<size_t>(full);
        length = total;
    }
    bool cut = false;
    if (length > LOG_MESSAGE_MAX) {
        cut = true;
        length = LOG_MESSAGE_MAX;
        // Back to the start of a sequence that the cut would split.
        for (int i = 0; i < 3 && length > 0 && (static_cast<unsigned char>(buffer[length]) & 0xC0) == 0x80; i++)
            length--;
    }

    std::string text;
    text.reserve(length + CUT_NOTE_MAX);
    for (size_t i = 0; i < length; i++) {
        const auto c = static_cast<unsigned char>(buffer[i]);
        if (c >= 0x20 && c != 0x7F) {
            text.push_back(static_cast<char>(c));
            continue;
        }
        text.push_back('\\');
        switch (c) {
        case '\n': text.push_back('n'); break;
        case '\r': text.push_back('r'); break;
        case '\t': text.push_back('t'); break;
        default:
            text.push_back('x');
            text.push_back(hex_digit_of(c >> 4));
            text.push_back(hex_digit_of(c & 0x0F));
            break;
        }
    }
    if (cut) {
        char note[CUT_NOTE_MAX];
        std::snprintf(note, sizeof(note), " ... [cut: %zu bytes in all]", total);
        text += note;
    }
    return text;
}

void write_file_message(const std::string& message)
{
    std::lock_guard<std::mutex> guard(log_file_guard);
    named_mutex_lock(&log_mutex);

    if (const int limit_mb = log_file_size_mb.load(); limit_mb != 0) {
        uint64_t size;
        if (log_file_size(log_path.c_str(), &size) == SUCCEED &&
            size > static_cast<uint64_t>(limit_mb) * BYTES_PER_MEGABYTE)
            rotate_log_file();
    }

    // A file that cannot be opened loses this one message; the next one tries again.
    if (std::FILE* file = log_file_open_append(log_path.c_str()); file != nullptr) {
        log_time_t now;
        log_local_time(&now);
        write_line_prefix(file, now);
        std::fwrite(message.data(), 1, message.size(), file);
        std::fputc('\n', file);
        std::fclose(file);
    }

    named_mutex_unlock(&log_mutex);
}

const log_eventlog_api_t* system_eventlog()
{
    static constexpr log_eventlog_api_t api{log_eventlog_open, log_eventlog_report, log_eventlog_close};
    return &api;
}

service_slot_t<log_eventlog_api_t> eventlog_slot{system_eventlog};

uint16_t event_type(int level)
{
    switch (level) {
    case LOGLVL_CRITICAL:
    case LOGLVL_ERROR: return LOG_EVENT_ERROR;
    case LOGLVL_WARNING: return LOG_EVENT_WARNING;
    default: return LOG_EVENT_INFORMATION;
    }
}

void close_targets()
{
    if (log_target.load() == LOG_TARGET_EVENTLOG)
        eventlog_slot.current().close();
    std::lock_guard<std::mutex> guard(log_file_guard);
    named_mutex_destroy(&log_mutex);
}

void write_message(int level, const char* format, va_list args);

// vlkcommon's own messages go through this log from the start of the process, with the same
// threshold and target as every other message.
constexpr report_sink_t log_report_sink{vlk_log_enabled, write_message};
struct install_log_report_sink_t {
    install_log_report_sink_t() { install_service(&log_report_sink); }
} install_log_report_sink;

} // namespace

log_event_t make_log_event(int level, long thread_id, const char* message)
{
    log_event_t event;
    event.level = level;
    event.type = event_type(level);
    char prefix[LOG_EVENT_PREFIX_MAX + 1];
    std::snprintf(prefix, sizeof(prefix), "[%li]: ", thread_id);
    event.thread_prefix.assign(prefix, prefix + std::strlen(prefix));
    event.message = utf8_to_utf16(message);
    event.text = message;
    return event;
}

const log_eventlog_api_t* install_service(const log_eventlog_api_t* api)
{
    return eventlog_slot.exchange(api);
}

void vlk_log_configure(const log_config_t& config)
{
    log_file_size_mb.store(config.file_size_mb);
}

int vlk_log_open(int target, int level, const char* path)
{
    log_threshold.store(level);
    if (level == LOGLVL_NONE)
        return SUCCEED;

    if (target == LOG_TARGET_FILE && path != nullptr) {
        if (std::strlen(path) > static_cast<size_t>(MAX_LOG_PATH_LEN)) {
            console_error("too long path for logfile");
            std::exit(-1);
        }
        std::lock_guard<std::mutex> guard(log_file_guard);
        // A second open (tests) must not leak the first mutex handle.
        named_mutex_destroy(&log_mutex);
        if (!named_mutex_create(&log_mutex, LOG_MUTEX_NAME)) {
            console_error("unable to create mutex for log file");
            std::exit(-1);
        }
        std::FILE* file = log_file_open_append(path);
        if (file == nullptr) {
            console_error("unable to open log file [%s]: %s", path, errno_text(errno));
            std::exit(-1);
        }
        std::fclose(file);
        log_path = path;
        log_target.store(LOG_TARGET_FILE);
        return SUCCEED;
    }

    if (target == LOG_TARGET_FILE || target == LOG_TARGET_EVENTLOG) {
        if (log_target.load() == LOG_TARGET_EVENTLOG)
            eventlog_slot.current().close();
        log_target.store(LOG_TARGET_EVENTLOG);
        eventlog_slot.current().open(event_source_name);
    }
    return SUCCEED;
}

void vlk_log_close()
{
    close_targets();
}

void vlk_log_reset()
{
    close_targets();
    log_target.store(LOG_TARGET_CONSOLE);
    log_threshold.store(LOGLVL_WARNING);
    log_file_size_mb.store(log_config_t{}.file_size_mb);
    std::lock_guard<std::mutex> guard(log_file_guard);
    log_path.clear();
}

bool vlk_log_enabled(int level)
{
    if (level == LOGLVL_ALWAYS)
        return true;
    return level != LOGLVL_NONE && level <= log_threshold.load();
}

namespace {

void write_message(int level, const char* format, va_list args)
{
    // Callers often log right before they look at errno themselves.
    const int saved_errno = errno;
    const std::string message = format_message(format, args);

    const int target = log_target.load();
    if (target == LOG_TARGET_FILE) {
        write_file_message(message);
    } else if (target == LOG_TARGET_EVENTLOG) {
        const log_event_t event = make_log_event(level, current_thread_id(), message.c_str());
        eventlog_slot.current().report(event);
    } else {
        console_error(console_format(level), message.c_str());
    }

    errno = saved_errno;
}

}  // namespace

void vlk_log(int level, const char* format, ...)
{
    if (!vlk_log_enabled(level))
        return;
    va_list args;
    va_start(args, format);
    write_message(level, format, args);
    va_end(args);
}
