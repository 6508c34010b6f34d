#include "vlkconfig/config_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vlkcommon/console.h"
#include "vlkcommon/file_utf8.h"
#include "vlkcommon/numbers.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/str_util.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"

namespace {

constexpr const char* CFG_INT_SUFFIXES = "KMGT";
constexpr const char* CFG_INCLUDE = "Include";

// The log is not open while the configuration is read, so every problem goes to
// standard error, and the file is closed before the process ends.
[[noreturn]] void close_and_exit(unique_file_t* file)
{
    file->reset();
    std::exit(1);
}

const cfg_param_t* find_param(const cfg_param_t* table, const char* name)
{
    for (const cfg_param_t* row = table; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) == 0)
            return row;
    }
    return nullptr;
}

bool int_value_ok(const cfg_param_t& row, const char* value, uint64_t* number)
{
    if (parse_uint64_suffixed(value, CFG_INT_SUFFIXES, number) != SUCCEED)
        return false;
    // Bounds are compared on the unsigned value, so no 64-bit number wraps into range.
    if (row.min != 0 && *number < static_cast<uint64_t>(row.min))
        return false;
    if (row.max != 0 && *number > static_cast<uint64_t>(row.max))
        return false;
    return true;
}

std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string format_message(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// Returns false for a value that does not fit the row's type.
bool store_value(const cfg_param_t& row, const char* value)
{
    switch (row.type) {
    case CFG_VALUE_INT: {
        uint64_t number = 0;
        if (!int_value_ok(row, value, &number))
            return false;
        *static_cast<int*>(row.target) = static_cast<int>(static_cast<uint32_t>(number));
        break;
    }
    case CFG_VALUE_STRING:
        *static_cast<std::optional<std::string>*>(row.target) = std::string(value);
        break;
    case CFG_VALUE_LIST:
        static_cast<std::vector<std::string>*>(row.target)->emplace_back(value);
        break;
    default:
        break;
    }
    return true;
}

void check_mandatory(const cfg_param_t* table, const char* path)
{
    for (const cfg_param_t* row = table; row->name != nullptr; ++row) {
        if (row->mandatory != CFG_MANDATORY)
            continue;
        bool missing = false;
        if (row->type == CFG_VALUE_INT)
            missing = *static_cast<const int*>(row->target) == 0;
        else if (row->type == CFG_VALUE_STRING)
            missing = !static_cast<const std::optional<std::string>*>(row->target)->has_value();
        if (missing) {
            console_error("missing mandatory parameter [%s] in config file [%s]", row->name,
                          path != nullptr ? path : "");
            std::exit(1);
        }
    }
}

// True when this chunk is only the line end of a line that exactly filled the previous
// chunk: it belongs to that line and is neither a line of its own nor counted.
bool is_tail_of_cut_line(const char* chunk, bool previous_was_cut)
{
    return previous_was_cut && chunk[std::strspn(chunk, "\r\n")] == '\0' && chunk[0] != '\0';
}

// Reads up to size - 1 bytes of the next line, its line feed included, and terminates them;
// false at the end of the file (or on a read error) when nothing was read.
bool read_chunk_line(cfg_line_reader_t* reader, char* line, std::size_t size)
{
    std::size_t length = 0;
    while (length + 1 < size) {
        if (reader->chunk_pos == reader->chunk_end) {
            const long long got = read_utf8_fd(reader->fd, reader->chunk, sizeof(reader->chunk));
            if (got <= 0)
                break;
            reader->chunk_pos = 0;
            reader->chunk_end = static_cast<std::size_t>(got);
        }
        const char c = reader->chunk[reader->chunk_pos++];
        line[length++] = c;
        if (c == '\n')
            break;
    }
    line[length] = '\0';
    return length > 0;
}

int parse_file(const char* path, const cfg_param_t* table, int level, int optional, int strict)
{
    if (level > CFG_MAX_INCLUDE_DEPTH) {
        console_error("Recursion detected! Skipped processing of '%s'.", path);
        return FAIL;
    }

    // Only a regular file: a device would be read without end and a FIFO would block.
    unique_file_t file(open_utf8(path));
    if (!file) {
        const int error = errno;
        if (optional)
            return SUCCEED;
        console_error("cannot open config file [%s]: %s", path, errno_text(error));
        std::exit(1);
    }

    cfg_line_reader_t reader;
    reader.fd = file.get();
    char line[CFG_LINE_BUFFER_SIZE];
    int result = SUCCEED;
    while (cfg_read_line(&reader, line)) {
        const char* include_path = nullptr;
        std::string error;
        if (parse_config_line(line, table, strict, path, reader.line_no, &include_path, &error) != SUCCEED) {
            console_error("%s", error.c_str());
            close_and_exit(&file);
        }
        // A cut-off include chain stops every enclosing file after its Include line.
        if (include_path != nullptr && parse_file(include_path, table, level + 1, 0, strict) == FAIL) {
            result = FAIL;
            break;
        }
    }

    file.reset();
    if (result == FAIL)
        return FAIL;
    if (level == 1)
        check_mandatory(table, path);
    return SUCCEED;
}

} // namespace

bool cfg_read_line(cfg_line_reader_t* reader, char (&line)[CFG_LINE_BUFFER_SIZE])
{
    while (read_chunk_line(reader, line, CFG_LINE_BUFFER_SIZE)) {
        const std::size_t length = std::strlen(line);
        if (is_tail_of_cut_line(line, reader->previous_was_cut)) {
            reader->previous_was_cut = false;
            continue;
        }
        reader->previous_was_cut = length == CFG_LINE_BUFFER_SIZE - 1 && line[length - 1] != '\n';
        ++reader->line_no;
        return true;
    }
    return false;
}

int parse_config_line(char* line, const cfg_param_t* table, int strict, const char* path, int line_no,
                      const char** include_path, std::string* error)
{
    *include_path = nullptr;
    trim_left(line, " \t");
    trim_right(line, " \t\r\n");
    if (line[0] == '\0' || line[0] == '#')
        return SUCCEED;

    char* equals = std::strchr(line, '=');
    if (equals == nullptr) {
        *error = format_message("invalid entry [%s] (not following \"parameter=value\" notation) in config "
                                "file [%s], line %d",
                                line, path, line_no);
        return FAIL;
    }
    *equals = '\0';
    char* name = line;
    char* value = equals + 1;
    trim_right(name, " \t\r\n");
    trim_left(value, " \t");

    vlk_log(LOGLVL_DEBUG, "cfg: para: [%s] val [%s]", name, value);

    if (std::strcmp(name, CFG_INCLUDE) == 0) {
        *include_path = value;
        return SUCCEED;
    }

    const cfg_param_t* row = find_param(table, name);
    if (row == nullptr) {
        if (strict) {
            *error = format_message("unknown parameter [%s] in config file [%s], line %d", name, path, line_no);
            return FAIL;
        }
        return SUCCEED;
    }
    vlk_log(LOGLVL_DEBUG, "accepted configuration parameter: '%s' = '%s'", name, value);
    if (!store_value(*row, value)) {
        *error = format_message("wrong value of [%s] in config file [%s], line %d", row->name, path, line_no);
        return FAIL;
    }
    return SUCCEED;
}

int parse_config_file(const char* path, const cfg_param_t* table, int optional, int strict)
{
    if (path == nullptr) {
        check_mandatory(table, path);
        return SUCCEED;
    }
    return parse_file(path, table, 1, optional, strict);
}
