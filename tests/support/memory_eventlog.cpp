/*
 * Serves the classic event log calls from logs, message file entries and templates held in memory,
 * and can fill them from a tab-separated text file. The state lives in memory_eventlog(), guarded
 * by memory_lock inside the table's calls. An open starts with memory_key_exists, which runs the
 * reload hook; memory_open then gives a handle for memory_read, and memory_load_module gives one
 * for memory_format. The file's lines go through apply_test_line, which passes those it does not
 * know to the channel source, so one file feeds both.
 */
#include "support/memory_eventlog.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/memory_event_channel.h"
#include "vlkcommon/utf16.h"

namespace {

// Windows error codes the in-memory source answers with, as the platform would.
constexpr unsigned long ERROR_NOT_FOUND_CODE = 2;        // no such registry key
constexpr unsigned long ERROR_BAD_PARAMETER_CODE = 87;   // no such record
constexpr unsigned long ERROR_SMALL_BUFFER_CODE = 122;   // the buffer is too small
constexpr unsigned long ERROR_READ_FAULT_CODE = 30;      // the record cannot be read

// Held while the reload hook runs, so reload_test_file, apply_test_line and the members log() and
// add() must not take it again. The hook also takes channels_lock inside it, which fixes the order
// of the two locks.
std::mutex memory_lock;

char16_t fold(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Registry names compare without regard to case.
bool same_name(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

constexpr const char16_t* KEY_PREFIX = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

// The pointer goes into m.logs and is lost when a log is added or the data is replaced.
memory_eventlog_t::log_t* find_log(memory_eventlog_t& m, const std::u16string& name)
{
    for (auto& [log_name, log] : m.logs) {
        if (same_name(log_name, name))
            return &log;
    }
    return nullptr;
}

bool memory_key_exists(const std::u16string& key)
{
    std::lock_guard<std::mutex> guard(memory_lock);
    memory_eventlog_t& m = memory_eventlog();
    // An open starts here: records fed from outside are taken in now.
    if (memory_eventlog_reload() != nullptr)
        memory_eventlog_reload()(&m);
    // A log exists under its full registry key, so a log named App matches the prefix followed by
    // App. Keys of message file entries are stored whole and compared as they are.
    for (const auto& [name, log] : m.logs) {
        if (same_name(KEY_PREFIX + name, key))
            return true;
    }
    for (const auto& entry : m.message_files) {
        if (same_name(entry.key, key))
            return true;
    }
    m.error = ERROR_NOT_FOUND_CODE;
    return false;
}

std::optional<std::u16string> memory_message_files(const std::u16string& key)
{
    std::lock_guard<std::mutex> guard(memory_lock);
    for (const auto& entry : memory_eventlog().message_files) {
        if (same_name(entry.key, key))
            return entry.value;
    }
    return std::nullopt;
}

void* memory_open(const std::u16string& name, uint32_t* num_records, uint32_t* oldest)
{
    std::lock_guard<std::mutex> guard(memory_lock);
    memory_eventlog_t& m = memory_eventlog();
    for (size_t i = 0; i < m.logs.size(); i++) {
        if (same_name(m.logs[i].first, name)) {
            *num_records = static_cast<uint32_t>(m.logs[i].second.records.size());
            *oldest = m.logs[i].second.oldest;
            // The handle is the log's position plus one, so that the first log does not look like
            // the null of a failed open. It owns nothing, which is why closing does nothing.
            return reinterpret_cast<void*>(i + 1);
        }
    }
    m.error = ERROR_NOT_FOUND_CODE;
    return nullptr;
}

void memory_close(void*) {}

int memory_read(void* handle, uint32_t n, unsigned char* buf, size_t size, size_t* read, size_t* needed)
{
    std::lock_guard<std::mutex> guard(memory_lock);
    memory_eventlog_t& m = memory_eventlog();
    // A null handle wraps to the largest size_t here and is turned away by the range check below.
    const size_t index = reinterpret_cast<size_t>(handle) - 1;
    *read = 0;
    *needed = 0;
    if (index >= m.logs.size()) {
        m.error = ERROR_BAD_PARAMETER_CODE;
        return EVENTLOG_READ_ERROR;
    }
    const memory_eventlog_t::log_t& log = m.logs[index].second;
    // The first test keeps the unsigned subtraction from wrapping. With oldest 5 and three
    // records, 5 to 7 pass, while 8 gives 3 and fails.
    if (n < log.oldest || n - log.oldest >= log.records.size()) {
        m.error = ERROR_BAD_PARAMETER_CODE;
        return EVENTLOG_READ_ERROR;
    }
    for (uint32_t bad : log.unreadable) {
        if (bad == n) {
            m.error = ERROR_READ_FAULT_CODE;
            return EVENTLOG_READ_ERROR;
        }
    }
    const std::string& raw = log.records[n - log.oldest];
    // Nothing is copied when the buffer is short; the caller learns the full size from needed and
    // can call again with a larger one.
    if (raw.size() > size) {
        *needed = raw.size();
        m.error = ERROR_SMALL_BUFFER_CODE;
        return EVENTLOG_READ_SMALL;
    }
    std::memcpy(buf, raw.data(), raw.size());
    *read = raw.size();
    return EVENTLOG_READ_OK;
}

// Copies the text without replacing any variables. A text of EVENTLOG_PATH_SIZE units or more is
// refused.
bool memory_expand(const std::u16string& text, std::u16string* out)
{
    if (text.size() >= EVENTLOG_PATH_SIZE)
        return false;
    *out = text;
    return true;
}

// A module is loaded when some template names it; its handle is that template's index + 1.
void* memory_load_module(const std::u16string& path)
{
    std::lock_guard<std::mutex> guard(memory_lock);
    const memory_eventlog_t& m = memory_eventlog();
    for (size_t i = 0; i < m.templates.size(); i++) {
        if (same_name(m.templates[i].module, path))
            return reinterpret_cast<void*>(i + 1);
    }
    return nullptr;
}

void memory_free_module(void*) {}

}  // namespace

// Shared with the channel source, hence outside the unnamed namespace. It takes no lock. The args
// array must hold a non-null entry for every number the text uses, up to 99, since the index is
// not checked. With "x" as the first argument, "%1%n%%" becomes x, a line break and a percent
// sign.
std::u16string memory_expand_template(const std::u16string& text, const char16_t* const* args)
{
    std::u16string out;
    for (size_t i = 0; i < text.size(); i++) {
        // A percent sign at the very end has nothing to introduce and is kept as text.
        if (text[i] != u'%' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char16_t c = text[++i];
        if (c >= u'1' && c <= u'9') {
            int number = c - u'0';
            // At most two digits are taken: "%12" is argument 12, at args[11], while "%123" is
            // argument 12 followed by a 3.
            if (i + 1 < text.size() && text[i + 1] >= u'0' && text[i + 1] <= u'9')
                number = number * 10 + (text[++i] - u'0');
            // Inserted text goes straight to the output, so percent signs inside an argument are
            // not expanded.
            out += args[number - 1];
        } else if (c == u'0') {
            // "%0" ends the message, and whatever follows it is dropped.
            break;
        } else if (c == u'n') {
            out += u"\r\n";
        } else if (c == u'r') {
            out.push_back(u'\r');
        } else if (c == u't') {
            out.push_back(u'\t');
        } else {
            // Any other character stands for itself without the percent sign, which is how "%%"
            // gives one percent sign.
            out.push_back(c);
        }
    }
    return out;
}

namespace {

std::optional<std::u16string> memory_format(void* module, uint32_t event_id, const char16_t* const* args)
{
    std::u16string text;
    {
        std::lock_guard<std::mutex> guard(memory_lock);
        const memory_eventlog_t& m = memory_eventlog();
        const size_t index = reinterpret_cast<size_t>(module) - 1;
        if (index >= m.templates.size())
            return std::nullopt;
        // The handle names just the first template of its module, so the search runs over all
        // templates with that module name. If entries 0 and 1 both belong to one module with
        // events 1 and 2, the handle is 1 for both, and event 2 is found at entry 1.
        const std::u16string& name = m.templates[index].module;
        bool found = false;
        for (const auto& t : m.templates) {
            if (same_name(t.module, name) && t.event_id == event_id) {
                text = t.text;
                found = true;
                break;
            }
        }
        if (!found)
            return std::nullopt;
    }
    return memory_expand_template(text, args);
}

unsigned long memory_last_error()
{
    std::lock_guard<std::mutex> guard(memory_lock);
    return memory_eventlog().error;
}

// Writes the lowest byte first, in place; the string must already reach at least four bytes past
// the offset.
void put_u32(std::string* out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        (*out)[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_u16(std::string* out, size_t at, uint16_t v)
{
    (*out)[at] = static_cast<char>(v & 0xFF);
    (*out)[at + 1] = static_cast<char>(v >> 8);
}

// Writes UTF-16 with the low byte first, then a two-byte terminator, so an empty text still takes
// two bytes.
void append_text(std::string* out, const std::u16string& text)
{
    for (char16_t c : text) {
        out->push_back(static_cast<char>(c & 0xFF));
        out->push_back(static_cast<char>(c >> 8));
    }
    out->append(2, '\0');
}

void pad4(std::string* out)
{
    while (out->size() % 4 != 0)
        out->push_back('\0');
}

// The file of install_eventlog_file_source, read again whenever it grew.
std::string test_file_path;
// Starts at a value no file length equals, so the first reload parses even an empty file.
size_t test_file_parsed = static_cast<size_t>(-1);

// Empty fields are kept: two tabs in a row give an empty field between them, and an empty line
// gives one empty field. The result therefore has at least one element, and callers may read f[0]
// unchecked.
std::vector<std::string> split_tabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

void apply_test_line(memory_eventlog_t* m, const std::string& line)
{
    const std::vector<std::string> f = split_tabs(line);
    auto u16 = [](const std::string& s) { return utf8_to_utf16(s.c_str()); };
    // Decimal only, unlike the channel lines: "0x10" gives 0 here.
    auto number = [](const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); };
    if (f[0] == "log" && f.size() >= 2) {
        // Naming a log again empties it and restarts its numbering at the given number, or at 1.
        memory_eventlog_t::log_t& log = m->log(u16(f[1]));
        log.records.clear();
        log.oldest = f.size() >= 3 ? number(f[2]) : 1;
    } else if (f[0] == "record" && f.size() >= 6) {
        eventlog_record_spec_t spec;
        spec.event_type = static_cast<uint16_t>(number(f[2]));
        spec.event_id = number(f[3]);
        spec.time_generated = number(f[4]);
        spec.source = u16(f[5]);
        for (size_t i = 6; i < f.size(); i++)
            spec.strings.push_back(u16(f[i]));
        // The log is created if no line named it before, and add() assigns the record number.
        m->add(u16(f[1]), make_eventlog_record(spec));
    } else if (f[0] == "files" && f.size() >= 4) {
        m->message_files.push_back({KEY_PREFIX + u16(f[1]) + u"\\" + u16(f[2]), u16(f[3])});
    } else if (f[0] == "template" && f.size() >= 4) {
        // "\n" is a line feed.
        std::string text;
        for (size_t i = 0; i < f[3].size(); i++) {
            if (f[3][i] == '\\' && i + 1 < f[3].size() && f[3][i + 1] == 'n') {
                text.push_back('\n');
                i++;
            } else {
                text.push_back(f[3][i]);
            }
        }
        m->templates.push_back({u16(f[1]), number(f[2]), u16(text)});
    } else {
        // The result is ignored, so a line neither source knows is skipped.
        apply_channel_test_line(f);
    }
}

// Called by memory_key_exists with memory_lock held. A file that cannot be opened reads as empty.
void reload_test_file(memory_eventlog_t* m)
{
    std::ifstream in(test_file_path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    // A line still being written waits for the next open.
    const size_t complete = text.rfind('\n');
    // Cuts behind the last line feed: "log", a tab, "A", a line feed and "rec" keeps the first 6
    // bytes. Without any line feed nothing is kept.
    text.resize(complete == std::string::npos ? 0 : complete + 1);
    // With no further complete line the present data stays, including anything set since the last
    // read.
    if (text.size() == test_file_parsed)
        return;
    test_file_parsed = text.size();
    *m = memory_eventlog_t{};
    // The file is applied from its start again, so both sources are emptied first; otherwise the
    // earlier lines would count twice.
    reset_memory_channels();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The file is opened in binary mode, so a carriage return before the line feed has to be
        // removed here.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            apply_test_line(m, line);
    }
}

}  // namespace

// Creates the log when the name is new. The reference holds until another log is added.
memory_eventlog_t::log_t& memory_eventlog_t::log(const std::u16string& name)
{
    if (log_t* found = find_log(*this, name))
        return *found;
    logs.emplace_back(name, log_t{});
    return logs.back().second;
}

uint32_t memory_eventlog_t::add(const std::u16string& name, const std::string& raw)
{
    log_t& l = log(name);
    const uint32_t number = l.oldest + static_cast<uint32_t>(l.records.size());
    std::string record = raw;
    // The number goes to bytes 8 to 11, replacing what the raw record carried. A shorter record
    // has no room for it and is stored unchanged, so truncated records can be served too.
    if (record.size() >= 12)
        put_u32(&record, 8, number);
    l.records.push_back(std::move(record));
    return number;
}

memory_eventlog_t& memory_eventlog()
{
    static memory_eventlog_t data;
    return data;
}

// Returns a reference to the stored pointer, so a caller can assign the hook through it. Null
// means that an open reloads nothing.
void (*&memory_eventlog_reload())(memory_eventlog_t*)
{
    static void (*reload)(memory_eventlog_t*) = nullptr;
    return reload;
}

// The entries are matched to the struct's members by position, so their order must follow its
// declaration.
const eventlog_source_t& memory_eventlog_source()
{
    static constexpr eventlog_source_t source{memory_key_exists, memory_message_files, memory_open,
                                              memory_close,      memory_read,          memory_expand,
                                              memory_load_module, memory_free_module,  memory_format,
                                              memory_last_error};
    return source;
}

// Builds a record in the EVENTLOGRECORD layout: a 56-byte header, then source, computer, user SID,
// strings and data. Offsets are taken from the current size just before each part is appended, so
// the order of steps matters. For source "App", computer "PC" and one string "x", the names end at
// 70, padding makes 72 the string offset, the string ends at 76, and the closing length brings the
// total to 80.
std::string make_eventlog_record(const eventlog_record_spec_t& spec)
{
    std::string out(56, '\0');
    put_u32(&out, 8, spec.record_number);
    put_u32(&out, 12, spec.time_generated);
    put_u32(&out, 16, spec.time_generated);
    put_u32(&out, 20, spec.event_id);
    put_u16(&out, 24, spec.event_type);
    put_u16(&out, 26, static_cast<uint16_t>(spec.strings.size()));
    append_text(&out, spec.source);
    append_text(&out, spec.computer);
    pad4(&out);
    put_u32(&out, 40, static_cast<uint32_t>(spec.user_sid.size()));
    // Without a SID both its length and its offset are 0.
    put_u32(&out, 44, spec.user_sid.empty() ? 0 : static_cast<uint32_t>(out.size()));
    out += spec.user_sid;
    put_u32(&out, 36, static_cast<uint32_t>(out.size()));
    for (const std::u16string& s : spec.strings)
        append_text(&out, s);
    put_u32(&out, 48, static_cast<uint32_t>(spec.data.size()));
    put_u32(&out, 52, static_cast<uint32_t>(out.size()));
    out += spec.data;
    pad4(&out);
    out.append(4, '\0');
    // The total is known only now. It counts the closing four bytes and is written at both ends of
    // the record.
    put_u32(&out, 0, static_cast<uint32_t>(out.size()));
    put_u32(&out, out.size() - 4, static_cast<uint32_t>(out.size()));
    return out;
}

// The path is copied, but the file is first read at the next memory_key_exists. Channel data from
// the file is refreshed by that call too, as the channel source has no reload of its own.
void install_eventlog_file_source(const char* path)
{
    test_file_path = path;
    memory_eventlog_reload() = reload_test_file;
    install_service(&memory_eventlog_source());
    install_service(&memory_event_channel_source());
}
