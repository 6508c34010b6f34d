// Fuzz target for configuration text: the input is written to a file and read back line by
// line and parsed the way parse_config_file does, leniently and strictly, against a table with
// every kind of parameter. The reader and the per-line parse never end the process, so every
// line is looked at, also after the first one that would be fatal to the agent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "vlkcommon/file_utf8.h"
#include "vlkcommon/result_codes.h"
#include "vlkconfig/config_file.h"

namespace {

constexpr size_t MAX_INPUT = 65536;

[[noreturn]] void broken(const char* what, int line_no)
{
    std::fprintf(stderr, "invariant broken: %s (line %d)\n", what, line_no);
    std::abort();
}

#define CHECK(cond, line_no)          \
    do {                              \
        if (!(cond))                  \
            broken(#cond, (line_no)); \
    } while (0)

// One file per process, so that parallel fuzzing jobs do not share it.
struct input_file_t {
    std::string path;
    input_file_t()
    {
        std::error_code ec;
        std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
        if (ec)
            folder = std::filesystem::current_path();
        path = (folder / ("vlk_fuzz_config_" + std::to_string(std::random_device{}()) + ".conf")).string();
    }
    ~input_file_t()
    {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

// Targets of one parse: integers without bounds, with both, with only one; texts and lists.
struct targets_t {
    int unbounded = 7;
    int bounded = 100;
    int min_only = 10;
    int max_only = 0;
    int flag = 0;
    std::optional<std::string> text;
    std::optional<std::string> other_text;
    std::vector<std::string> list;
    std::vector<std::string> other_list;

    std::vector<cfg_param_t> table()
    {
        return {
            cfg_int("Number", &unbounded, CFG_OPTIONAL, 0, 0),
            cfg_int("BufferSize", &bounded, CFG_MANDATORY, 2, 65535),
            cfg_int("ListenPort", &min_only, CFG_OPTIONAL, 1024, 0),
            cfg_int("LogFileSize", &max_only, CFG_OPTIONAL, 0, 1024),
            cfg_int("AllowRoot", &flag, CFG_OPTIONAL, 0, 1),
            cfg_string("Server", &text, CFG_OPTIONAL),
            cfg_string("Hostname", &other_text, CFG_MANDATORY),
            cfg_list("Alias", &list),
            cfg_list("UserParameter", &other_list),
            cfg_end(),
        };
    }
};

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A value is trimmed: no blank or tab in front, no blank, tab, CR or LF at the end.
bool trimmed(const std::string& value)
{
    if (value.empty())
        return true;
    return std::strchr(" \t", value.front()) == nullptr && std::strchr(" \t\r\n", value.back()) == nullptr;
}

void check_stored(const targets_t& t, int line_no)
{
    // Only rows with an upper bound keep the whole number in their 32 bits.
    CHECK(t.bounded >= 2 && t.bounded <= 65535, line_no);
    CHECK(t.max_only >= 0 && t.max_only <= 1024, line_no);
    CHECK(t.flag == 0 || t.flag == 1, line_no);
    CHECK(!t.text || trimmed(*t.text), line_no);
    CHECK(t.list.empty() || trimmed(t.list.back()), line_no);
}

// Parses one line in a heap buffer of its exact size, so that the address sanitizer sees any
// access beyond it. Returns the result; checks what every result promises.
int parse_line(const char* line, targets_t* targets, int strict, const std::string& path, int line_no,
               std::string* include)
{
    const size_t length = std::strlen(line);
    std::vector<char> buffer(line, line + length + 1);
    std::vector<cfg_param_t> table = targets->table();
    const size_t list_before = targets->list.size() + targets->other_list.size();

    const char* include_path = reinterpret_cast<const char*>(1);
    std::string error;
    const int rc = parse_config_line(buffer.data(), table.data(), strict, path.c_str(), line_no, &include_path, &error);
    CHECK(rc == SUCCEED || rc == FAIL, line_no);
    CHECK(targets->list.size() + targets->other_list.size() <= list_before + 1, line_no);
    check_stored(*targets, line_no);
    if (rc == FAIL) {
        CHECK(include_path == nullptr, line_no);
        CHECK(ends_with(error, "in config file [" + path + "], line " + std::to_string(line_no)), line_no);
        const bool known_message = error.compare(0, 15, "invalid entry [") == 0 ||
                                   error.compare(0, 19, "unknown parameter [") == 0 ||
                                   error.compare(0, 16, "wrong value of [") == 0;
        CHECK(known_message, line_no);
        return rc;
    }
    CHECK(error.empty(), line_no);
    if (include_path != nullptr) {
        // The value points into the line itself.
        CHECK(include_path >= buffer.data() && include_path <= buffer.data() + length, line_no);
        *include = include_path;
        CHECK(trimmed(*include), line_no);
    }
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > MAX_INPUT)
        return 0;
    static input_file_t input;
    std::FILE* out = std::fopen(input.path.c_str(), "wb");
    if (out == nullptr)
        return 0;
    if (size > 0)
        std::fwrite(data, 1, size, out);
    std::fclose(out);

    const unique_file_t file(open_utf8(input.path.c_str()));
    if (!file)
        return 0;
    cfg_line_reader_t reader;
    reader.fd = file.get();

    targets_t lenient;
    targets_t strict;
    char line[CFG_LINE_BUFFER_SIZE];
    int lines = 0;
    while (cfg_read_line(&reader, line)) {
        ++lines;
        CHECK(reader.line_no == lines, lines);
        CHECK(std::strlen(line) < CFG_LINE_BUFFER_SIZE, lines);

        std::string lenient_include;
        std::string strict_include;
        const int lenient_rc = parse_line(line, &lenient, 0, input.path, lines, &lenient_include);
        const int strict_rc = parse_line(line, &strict, 1, input.path, lines, &strict_include);
        // Strictness only adds the unknown-parameter failure.
        if (lenient_rc == FAIL)
            CHECK(strict_rc == FAIL, lines);
        if (lenient_rc == SUCCEED && strict_rc == SUCCEED)
            CHECK(lenient_include == strict_include, lines);
    }
    // Every byte was read: at most one line per byte, and none at all for an empty input.
    CHECK(static_cast<size_t>(lines) <= size, lines);
    return 0;
}
