/*
 * Gives a test its own log file: open() points the log at it, the code under test writes, text()
 * and count() read it back, and close() resets the log and deletes it.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vlkcommon/result_codes.h"
#include "vlklog/log.h"

// The log of one test in a file of its own at the debug level, so messages can be asserted on.
struct test_log_t {
    std::string path;

    void open()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path = std::string("perf_") + info->test_suite_name() + "_" + info->name() + ".log";
        // Messages left by an interrupted run must not be counted as this run's.
        std::remove(path.c_str());
        vlk_log_reset();
        ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_DEBUG, path.c_str()));
    }

    void close()
    {
        vlk_log_reset();
        std::remove(path.c_str());
    }

    std::string text() const
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    size_t count(const std::string& needle) const
    {
        std::string all = text();
        size_t n = 0;
        // Resuming after the whole match counts no overlaps: "aa" occurs once in "aaa".
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
            n++;
        return n;
    }
};
