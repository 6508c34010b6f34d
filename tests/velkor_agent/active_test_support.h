#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velkor_agent/active_checks.h"
#include "velkor_agent/agent_settings.h"
#include "velkor_agent/value_buffer.h"
#include "vlkcommon/result_codes.h"
#include "vlkcomms/comms.h"
#include "vlklog/log.h"

// Each test starts with default settings, a fresh check list and value buffer, and the log
// going to a file of its own at the debug level so that messages can be asserted on.
class ActiveTest : public ::testing::Test {
protected:
    std::string log_path;
    agent_settings_t saved;

    void SetUp() override
    {
        saved = settings;
        settings = agent_settings_t{};
        // A literal assigned to the optional text misleads GCC 12's -Wrestrict at -O3.
        settings.hostname = std::string("H");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        log_path = std::string("active_") + info->test_suite_name() + "_" + info->name() + ".log";
        std::remove(log_path.c_str());
        vlk_log_reset();
        ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_DEBUG, log_path.c_str()));
        free_value_buffer();
        init_active_metrics();
    }

    void TearDown() override
    {
        free_active_metrics();
        free_value_buffer();
        vlk_log_reset();
        std::remove(log_path.c_str());
        settings = saved;
    }

    std::string log() const
    {
        std::ifstream in(log_path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// A reply of test_server_t that is no reply: the connection is closed after the read.
constexpr const char* TEST_SERVER_NO_REPLY = "\x01no reply";

// A monitoring server on loopback that answers `replies.size()` connections in turn: it reads
// one framed message (recording its payload), sends the reply framed and closes.
struct test_server_t {
    vlk_listener_t listener;
    vlk_connection_t connection;
    uint16_t port = 0;
    std::vector<std::string> replies;
    std::vector<std::string> received;
    std::thread thread;

    bool start(std::vector<std::string> answers)
    {
        replies = std::move(answers);
        static std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> ports(20000, 60000);
        for (int attempt = 0; attempt < 100 && port == 0; attempt++) {
            const auto candidate = static_cast<uint16_t>(ports(random));
            if (vlk_tcp_listen(&listener, "127.0.0.1", candidate) == SUCCEED)
                port = candidate;
        }
        if (port == 0)
            return false;
        thread = std::thread([this] {
            for (const std::string& reply : replies) {
                if (vlk_socket_accept(&listener, &connection) != SUCCEED)
                    return;
                char* data = nullptr;
                if (vlk_socket_recv(&connection, &data, 0, vlk_deadline_after(10)) != FAIL)
                    received.emplace_back(data);
                if (reply != TEST_SERVER_NO_REPLY)
                    vlk_socket_send(&connection, reply.c_str(), SEND_WITH_HEADER, vlk_deadline_after(10));
                vlk_socket_close(&connection);
            }
        });
        return true;
    }

    // Waits until every reply was given.
    void finish()
    {
        if (thread.joinable())
            thread.join();
        vlk_listener_close(&listener);
    }

    ~test_server_t() { finish(); }
};
