#include "vlkconfig/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vlkcommon/console.h"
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
[[noreturn]] void close_and_exit(std::FILE* file)
{
    std::fclose(file);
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

void store_value(const cfg_param_t& row, const char* value, const char* path, int line_no,
                 std::FILE* file)
{
    switch (row.type) {
    case CFG_VALUE_INT: {
        uint64_t number = 0;
        if (!int_value_ok(row, value, &number)) {
            console_error("wrong value of [%s] in config file [%s], line %d", row.name, path, line_no);
            close_and_exit(file);
        }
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

int parse_file(const char* path, const cfg_param_t* table, int level, int optional, int strict)
{
    if (level > CFG_MAX_INCLUDE_DEPTH) {
        console_error("Recursion detected! Skipped processing of '%s'.", path);
        return FAIL;
    }

    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        const int error = errno;
        if (optional)
            return SUCCEED;
        console_error("cannot open config file [%s]: %s", path, errno_text(error));
        std::exit(1);
    }

    char line[CFG_LINE_BUFFER_SIZE];
    int line_no = 0;
    int result = SUCCEED;
    bool previous_was_cut = false;

    while (std::fgets(line, sizeof(line), file) != nullptr) {
        const std::size_t length = std::strlen(line);
        if (is_tail_of_cut_line(line, previous_was_cut)) {
            previous_was_cut = false;
            continue;
        }
        previous_was_cut = length == sizeof(line) - 1 && line[length - 1] != '\n';
        ++line_no;

        trim_left(line, " \t");
        trim_right(line, " \t\r\n");
        if (line[0] == '\0' || line[0] == '#')
            continue;

        char* equals = std::strchr(line, '=');
        if (equals == nullptr) {
            console_error("invalid entry [%s] (not following \"parameter=value\" notation) in config "
                          "file [%s], line %d",
                          line, path, line_no);
            close_and_exit(file);
        }
        *equals = '\0';
        char* name = line;
        char* value = equals + 1;
        trim_right(name, " \t\r\n");
        trim_left(value, " \t");

        vlk_log(LOGLVL_DEBUG, "cfg: para: [%s] val [%s]", name, value);

        if (std::strcmp(name, CFG_INCLUDE) == 0) {
            // A cut-off include chain stops every enclosing file after its Include line.
            if (parse_file(value, table, level + 1, 0, strict) == FAIL) {
                result = FAIL;
                break;
            }
            continue;
        }

        const cfg_param_t* row = find_param(table, name);
        if (row == nullptr) {
            if (strict) {
                console_error("unknown parameter [%s] in config file [%s], line %d", name, path, line_no);
                close_and_exit(file);
            }
            continue;
        }
        vlk_log(LOGLVL_DEBUG, "accepted configuration parameter: '%s' = '%s'", name, value);
        store_value(*row, value, path, line_no, file);
    }

    std::fclose(file);
    if (result == FAIL)
        return FAIL;
    if (level == 1)
        check_mandatory(table, path);
    return SUCCEED;
}

} // namespace

int parse_config_file(const char* path, const cfg_param_t* table, int optional, int strict)
{
    if (path == nullptr) {
        check_mandatory(table, path);
        return SUCCEED;
    }
    return parse_file(path, table, 1, optional, strict);
}
