/*
 * Gives the log tests scratch folders, whole-file reading and writing in binary mode, and a parser
 * that splits a log line into thread id and message.
 */
#include "log_test_support.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

temp_folder_t::temp_folder_t(const std::string& name)
    : path(std::filesystem::current_path() / ("vlklog-" + name))
{
    std::error_code ignored;
    // Leftovers of an earlier run go first, and failing at that is ignored; failing to create the
    // folder throws.
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directories(path);
}

temp_folder_t::~temp_folder_t()
{
    // The error_code form keeps a file that cannot be deleted from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string temp_folder_t::file(const std::string& name) const
{
    return (path / name).string();
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void write_file_of_size(const std::string& path, uint64_t size)
{
    std::string content(static_cast<size_t>(size), 'x');
    // Line feeds at 99, 199 and so on make lines of 100 bytes; the last byte becomes one too, so
    // appended text starts on a new line.
    for (size_t i = 99; i < content.size(); i += 100)
        content[i] = '\n';
    if (!content.empty())
        content.back() = '\n';
    write_file(path, content);
}

bool split_log_line(const std::string& line, long* thread_id, std::string* message)
{
    static const std::regex prefix(R"(^( *[0-9]+):([0-9]{8}):([0-9]{6})\.([0-9]{3}) )");
    std::smatch match;
    // The id column counts with its blanks, so "  1234" is long enough. On false the outputs stay
    // untouched.
    if (!std::regex_search(line, match, prefix) || match[1].length() < 6)
        return false;
    *thread_id = std::stol(match[1].str());
    *message = match.suffix().str();
    return true;
}
