#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// A throwaway folder for files the charset tests read; removed with everything in it.
class CharsetFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int serial = 0;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               (std::string("vlk_charset_") + info->name() + "_" + std::to_string(++serial));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Writes bytes to a file in the folder; returns its UTF-8 path.
    std::string write_file(const std::string& name, std::string_view bytes)
    {
        const std::filesystem::path path = dir_ / std::filesystem::u8path(name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return utf8_path(path);
    }

    static std::string utf8_path(const std::filesystem::path& path)
    {
        const std::u8string u8 = path.u8string();
        return std::string(u8.begin(), u8.end());
    }

    std::filesystem::path dir_;
};
