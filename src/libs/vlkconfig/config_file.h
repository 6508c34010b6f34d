#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Value types of a configuration parameter.
constexpr int CFG_VALUE_INT = 0;
constexpr int CFG_VALUE_STRING = 1;
constexpr int CFG_VALUE_LIST = 2;

constexpr int CFG_OPTIONAL = 0;
constexpr int CFG_MANDATORY = 1;

// At most this many files can be nested through Include.
constexpr int CFG_MAX_INCLUDE_DEPTH = 10;
// A line holds at most 2047 characters; a longer physical line is read as several lines.
constexpr std::size_t CFG_LINE_BUFFER_SIZE = 2048;

// One row of a parameter table; a table ends with a row whose name is null.
// The target's type follows the value type:
//   CFG_VALUE_INT     int                        (its initial content is the default)
//   CFG_VALUE_STRING  std::optional<std::string> (absent by default; a later line replaces it)
//   CFG_VALUE_LIST    std::vector<std::string>   (every line appends, in file order)
// Build rows with cfg_int / cfg_string / cfg_list so the target always matches its type.
struct cfg_param_t {
    const char* name;
    void* target;
    int type;
    int mandatory;
    int32_t min; // 0: no lower bound
    int32_t max; // 0: no upper bound
};

using config_param_t = cfg_param_t;

constexpr cfg_param_t cfg_int(const char* name, int* target, int mandatory, int32_t min, int32_t max)
{
    return {name, target, CFG_VALUE_INT, mandatory, min, max};
}

constexpr cfg_param_t cfg_string(const char* name, std::optional<std::string>* target, int mandatory)
{
    return {name, target, CFG_VALUE_STRING, mandatory, 0, 0};
}

constexpr cfg_param_t cfg_list(const char* name, std::vector<std::string>* target)
{
    return {name, target, CFG_VALUE_LIST, CFG_OPTIONAL, 0, 0};
}

constexpr cfg_param_t cfg_end()
{
    return {nullptr, nullptr, CFG_VALUE_INT, CFG_OPTIONAL, 0, 0};
}

// The line reader and the per-line parse that parse_config_file is made of. Neither ends the
// process, so bad input can be fed to them directly.
// Reads through a descriptor of open_utf8, which it does not own.
constexpr std::size_t CFG_READ_CHUNK = 4096;
struct cfg_line_reader_t {
    int fd = -1;
    char chunk[CFG_READ_CHUNK];
    std::size_t chunk_pos = 0;
    std::size_t chunk_end = 0;
    int line_no = 0; // the number of the line last read, counted from 1
    bool previous_was_cut = false;
};

// Reads the next line of at most 2047 characters into line (a longer physical line is read as
// several lines, each counted). Returns false at the end of the file.
bool cfg_read_line(cfg_line_reader_t* reader, char (&line)[CFG_LINE_BUFFER_SIZE]);

// Parses one line, read from path at line_no, in place: trims it, skips it when it is empty
// or a comment, and stores a known parameter's value through the table. Returns SUCCEED,
// with *include_path pointing at the value of an Include line (null for any other line), or
// FAIL with the message for standard error in *error; the file is then fatal.
int parse_config_line(char* line, const cfg_param_t* table, int strict, const char* path, int line_no,
                      const char** include_path, std::string* error);

// Reads "parameter=value" lines from path (and the files it includes) into the table's
// targets. Returns SUCCEED, or FAIL when an include chain was cut off at the depth limit.
// Every other problem prints a message on standard error and exits with status 1.
//   optional: a top-level file that cannot be opened is skipped (no mandatory check).
//   strict:   a parameter missing from the table is fatal; otherwise it is ignored.
// A null path reads nothing; only the mandatory check runs.
int parse_config_file(const char* path, const cfg_param_t* table, int optional, int strict);
