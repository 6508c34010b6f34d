#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A folder of its own for each test, below the working directory, removed afterwards.
struct temp_folder_t {
    std::filesystem::path path;

    explicit temp_folder_t(const std::string& name);
    ~temp_folder_t();
    temp_folder_t(const temp_folder_t&) = delete;
    temp_folder_t& operator=(const temp_folder_t&) = delete;

    std::string file(const std::string& name) const;
};

std::string read_file(const std::string& path);
std::vector<std::string> read_lines(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// A file of exactly `size` bytes of complete lines, so that later lines stay parseable.
void write_file_of_size(const std::string& path, uint64_t size);

// The message of a log line ("" when the line has no valid prefix) and its thread identifier.
bool split_log_line(const std::string& line, long* thread_id, std::string* message);
