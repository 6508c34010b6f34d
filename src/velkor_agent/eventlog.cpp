#include "velkor_agent/eventlog.h"

#include <cstring>

#include "velkor_agent/active_thread.h"
#include "velkor_agent/eventlog_channel.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/utf16.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"

namespace {

// A record that says it needs more than this is broken, not big.
constexpr size_t MAX_RECORD_SIZE = 16u << 20;

// Its 43 characters count towards EVENTLOG_PATH_SIZE, and the terminator takes one of the 260: a
// log name of 216 characters still gives a usable key of 259, one of 217 is refused by
// vlk_open_eventlog.
constexpr const char16_t* EVENTLOG_KEY = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
// ERROR_FILENAME_EXCED_RANGE, for a log name too long for its registry key.
constexpr unsigned long NAME_TOO_LONG_ERROR = 206;

// Why the last open on this thread failed, taken before anything else (the log among it) can
// change the thread's last error.
thread_local unsigned long open_error = 0;

uint32_t read_u32(const unsigned char* p)
{
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would run
    // into the sign bit. The bytes 78 56 34 12 give 0x12345678.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t read_u16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The terminated UTF-16 text at `offset`; false when it does not end before `size`.
bool read_text(const unsigned char* data, size_t size, size_t offset, std::u16string* text, size_t* next)
{
    text->clear();
    // A lone byte at the end is not read as half a character, and an offset at or past the end
    // fails without a read. On failure `next` is left untouched.
    for (size_t at = offset; at + 2 <= size; at += 2) {
        const char16_t c = read_u16(data + at);
        if (c == 0) {
            *next = at + 2;
            return true;
        }
        text->push_back(c);
    }
    return false;
}

// The byte range [offset, offset + length) lies inside the variable part of the record.
bool inside(uint64_t offset, uint64_t length, size_t size)
{
    // The callers pass 32-bit fields, so the 64-bit sum cannot wrap: offset 0xFFFFFFF0 with length
    // 0x20 gives 0x100000010 and is refused, where 32 bits would give 0x10. An empty range passes
    // with whatever offset, as a record without a SID may carry offset 0.
    return length == 0 || (offset >= EVENTLOG_RECORD_HEADER && offset + length <= size);
}

std::string trim_message(std::string text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::optional<std::string> message_from_files(const std::u16string& files, const eventlog_record_t& record)
{
    const eventlog_source_t& source = eventlog_source();
    const char16_t* args[FORMAT_ARGUMENT_SLOTS];
    for (size_t i = 0; i < FORMAT_ARGUMENT_SLOTS; i++)
        args[i] = i < record.strings.size() ? record.strings[i].c_str() : u"";

    size_t start = 0;
    while (start <= files.size()) {
        size_t end = files.find(u';', start);
        if (end == std::u16string::npos)
            end = files.size();
        const std::u16string file = files.substr(start, end - start);
        start = end + 1;
        if (file.empty())
            continue;
        std::u16string path;
        if (!source.expand(file, &path))
            continue;
        unique_eventlog_module_t module(source.load_module(path));
        if (!module)
            continue;
        const std::optional<std::u16string> text = source.format(module.get(), record.event_id, args);
        if (text)
            return trim_message(utf16_to_utf8(text->c_str()));
    }
    return std::nullopt;
}

}  // namespace

bool decode_eventlog_record(const unsigned char* data, size_t size, eventlog_record_t* record)
{
    *record = eventlog_record_t{};
    if (size < EVENTLOG_RECORD_HEADER)
        return false;
    // The record's own length replaces the buffer size for the checks below: with 200 here and 512
    // bytes in the buffer, an offset of 300 is already outside.
    const uint32_t length = read_u32(data);
    if (length < EVENTLOG_RECORD_HEADER || length > size)
        return false;
    size = length;

    record->record_number = read_u32(data + 8);
    record->time_generated = read_u32(data + 12);
    record->event_id = read_u32(data + 20);
    record->event_type = read_u16(data + 24);
    const uint16_t num_strings = read_u16(data + 26);
    const uint32_t string_offset = read_u32(data + 36);
    const uint32_t sid_length = read_u32(data + 40);
    const uint32_t sid_offset = read_u32(data + 44);
    const uint32_t data_length = read_u32(data + 48);
    const uint32_t data_offset = read_u32(data + 52);

    size_t next = 0;
    if (!read_text(data, size, EVENTLOG_RECORD_HEADER, &record->source, &next))
        return false;
    // Neither the SID nor the data is copied out, but a range that leaves the record marks the
    // whole record as damaged.
    if (!inside(sid_offset, sid_length, size) || !inside(data_offset, data_length, size))
        return false;
    // Two bytes are the least a string can take, its terminator. Where each string ends is checked
    // by read_text; without strings the offset is ignored.
    if (num_strings > 0 && !inside(string_offset, 2, size))
        return false;

    size_t at = string_offset;
    // Strings beyond the limit are dropped without being looked at: of 130 strings the first 100
    // are decoded, and a missing terminator in the rest goes unnoticed.
    const size_t used = num_strings < MAX_INSERT_STRINGS ? num_strings : MAX_INSERT_STRINGS;
    record->strings.resize(used);
    for (size_t i = 0; i < used; i++) {
        if (!read_text(data, size, at, &record->strings[i], &next))
            return false;
        // The strings stand back to back with no offsets of their own, so each start is known only
        // once the one before it has been read.
        at = next;
    }
    return true;
}

std::string build_eventlog_message(const std::u16string& log_name, const eventlog_record_t& record)
{
    const eventlog_source_t& source = eventlog_source();
    const std::u16string key = EVENTLOG_KEY + log_name + u"\\" + record.source;
    if (key.size() < EVENTLOG_PATH_SIZE) {
        const std::optional<std::u16string> files = source.message_files(key);
        if (files) {
            std::optional<std::string> message = message_from_files(*files, record);
            if (message)
                return std::move(*message);
        }
    }

    return eventlog_fallback_message(record.event_id & 0xFFFF, utf16_to_utf8(record.source.c_str()), record.strings);
}

std::string eventlog_fallback_message(unsigned long eventid, const std::string& source,
                                      const std::vector<std::u16string>& strings)
{
    std::string message = "The description for Event ID (" + std::to_string(eventid) + ") in Source (" + source +
                          ") cannot be found. The local computer may not have the necessary registry information "
                          "or message DLL files to display messages from a remote computer.";
    if (!strings.empty()) {
        message += " The following information is part of the event: ";
        for (size_t i = 0; i < strings.size(); i++) {
            if (i > 0)
                message += "; ";
            message += utf16_to_utf8(strings[i].c_str());
        }
    }
    return message;
}

int vlk_open_eventlog(const char16_t* name, unique_eventlog_t* log, long* num_records, long* oldest_record)
{
    vlk_log(LOGLVL_DEBUG, "In %s()", "vlk_open_eventlog");
    const eventlog_source_t& source = eventlog_source();
    log->reset();
    *num_records = 0;
    *oldest_record = 0;

    int ret = FAIL;
    const std::u16string key = EVENTLOG_KEY + std::u16string(name);
    if (key.size() >= EVENTLOG_PATH_SIZE) {
        open_error = NAME_TOO_LONG_ERROR;
    } else if (!source.key_exists(key)) {
        open_error = source.last_error();
    } else {
        uint32_t count = 0;
        uint32_t oldest = 0;
        log->reset(source.open(name, &count, &oldest));
        if (*log) {
            *num_records = static_cast<long>(count);
            *oldest_record = static_cast<long>(oldest);
            vlk_log(LOGLVL_DEBUG, "%s() pNumRecords:%ld pLatestRecord:%ld", "vlk_open_eventlog", *num_records,
                    *oldest_record);
            ret = SUCCEED;
        } else {
            open_error = source.last_error();
        }
    }
    vlk_log(LOGLVL_DEBUG, "End of %s():%s", "vlk_open_eventlog", result_code_name(ret));
    return ret;
}

int vlk_get_eventlog_message(const char16_t* name, void* log, long which, std::optional<std::string>* source,
                             std::optional<std::string>* message, unsigned short* severity, int* timestamp,
                             unsigned long* eventid)
{
    vlk_log(LOGLVL_DEBUG, "In %s() which:%ld", "vlk_get_eventlog_message", which);
    const eventlog_source_t& platform = eventlog_source();
    source->reset();
    message->reset();
    *severity = 0;
    *timestamp = 0;
    *eventid = 0;

    std::vector<unsigned char> buffer(EVENTLOG_READ_BUFFER);
    size_t got = 0;
    size_t needed = 0;
    int rc = 0;
    while ((rc = platform.read(log, static_cast<uint32_t>(which), buffer.data(), buffer.size(), &got, &needed)) ==
           EVENTLOG_READ_SMALL) {
        if (needed <= buffer.size() || needed > MAX_RECORD_SIZE) {
            vlk_log(LOGLVL_DEBUG, "%s(): record %ld asks for %llu bytes", "vlk_get_eventlog_message", which,
                    static_cast<unsigned long long>(needed));
            return FAIL;
        }
        buffer.resize(needed);
    }
    if (rc != EVENTLOG_READ_OK) {
        vlk_log(LOGLVL_DEBUG, "%s(): %s", "vlk_get_eventlog_message", system_error_text(platform.last_error()));
        return FAIL;
    }

    eventlog_record_t record;
    if (!decode_eventlog_record(buffer.data(), got < buffer.size() ? got : buffer.size(), &record)) {
        vlk_log(LOGLVL_DEBUG, "%s(): record %ld is damaged", "vlk_get_eventlog_message", which);
        return FAIL;
    }
    *severity = record.event_type;
    *timestamp = static_cast<int>(record.time_generated);
    *eventid = record.event_id & 0xFFFF;
    *source = utf16_to_utf8(record.source.c_str());
    *message = build_eventlog_message(name, record);

    vlk_log(LOGLVL_DEBUG, "End of %s():%s", "vlk_get_eventlog_message", result_code_name(SUCCEED));
    return SUCCEED;
}

int process_eventlog(const char* name, uint64_t* lastlogsize, int* timestamp, std::optional<std::string>* source,
                     unsigned short* severity, std::optional<std::string>* message, unsigned long* eventid,
                     unsigned char start_at_end)
{
    vlk_log(LOGLVL_DEBUG, "In %s() source:'%s' lastlogsize:%llu", "process_eventlog", name ? name : "",
            static_cast<unsigned long long>(*lastlogsize));
    *timestamp = 0;
    *severity = 0;
    *eventid = 0;
    source->reset();
    message->reset();

    if (name == nullptr || *name == '\0') {
        vlk_log(LOGLVL_WARNING, "cannot open eventlog with empty name");
        return FAIL;
    }

    const std::u16string wide_name = utf8_to_utf16(name);
    // A log that is not registered as a classic one may be an event channel.
    if (!classic_eventlog_registered(wide_name) && event_channel_source_usable(event_channel_source())) {
        const int ret = process_event_channel(name, wide_name, lastlogsize, timestamp, source, severity, message,
                                              eventid, start_at_end);
        vlk_log(LOGLVL_DEBUG, "End of %s():%s", "process_eventlog", result_code_name(ret));
        return ret;
    }
    unique_eventlog_t log;
    long num_records = 0;
    long oldest = 0;
    if (vlk_open_eventlog(wide_name.c_str(), &log, &num_records, &oldest) != SUCCEED) {
        vlk_log(LOGLVL_ERROR, "cannot open eventlog '%s': %s", name, system_error_text(open_error));
        vlk_log(LOGLVL_DEBUG, "End of %s():%s", "process_eventlog", result_code_name(FAIL));
        return FAIL;
    }

    const uint64_t first = static_cast<uint32_t>(oldest);
    const uint64_t end = first + static_cast<uint32_t>(num_records);
    uint64_t n = first;
    if (start_at_end) {
        // An empty log numbered from 0 wraps this to the largest number, which the clear
        // handling below takes back to the oldest.
        *lastlogsize = end - 1;
        vlk_log(LOGLVL_DEBUG, "skipping existing data: lastlogsize:%llu",
                static_cast<unsigned long long>(*lastlogsize));
    }
    bool cleared = false;
    if (*lastlogsize > end) {
        *lastlogsize = first;
        cleared = true;
    } else if (*lastlogsize >= first) {
        n = *lastlogsize + 1;
    }

    bool found = false;
    for (; n < end && !found; n++) {
        if (vlk_get_eventlog_message(wide_name.c_str(), log.get(), static_cast<long>(n), source, message, severity,
                                     timestamp, eventid) == SUCCEED) {
            *lastlogsize = n;
            found = true;
        }
    }
    // A cleared log with nothing readable yet: its oldest record, once there, is still to come.
    if (cleared && !found)
        *lastlogsize = first > 0 ? first - 1 : 0;

    log.reset();
    vlk_log(LOGLVL_DEBUG, "End of %s():%s", "process_eventlog", result_code_name(SUCCEED));
    return SUCCEED;
}

bool classic_eventlog_registered(const std::u16string& name)
{
    const std::u16string key = EVENTLOG_KEY + name;
    return key.size() < EVENTLOG_PATH_SIZE && eventlog_source().key_exists(key);
}

void install_eventlog_reader()
{
    if (!eventlog_source_usable(eventlog_source()))
        return;
    // The channel reader keeps its query open within a pass, the file readers their file.
    log_readers_t& readers = active_log_readers();
    readers.end_pass = [files = std::move(readers.end_pass)] {
        if (files)
            files();
        end_channel_pass();
    };
    active_log_readers().eventlog = [](const log_check_params_t& params, unsigned char start_at_end,
                                       log_position_t* position, log_read_t* out) {
        unsigned short severity = 0;
        unsigned long eventid = 0;
        const int ret = process_eventlog(params.path.c_str(), &position->lastlogsize, &out->timestamp, &out->source,
                                         &severity, &out->text, &eventid, start_at_end);
        out->event_type = severity;
        out->eventid = eventid;
        return ret;
    };
}
