/*
 * Checks the logger from the threshold down to the bytes in the file. Most tests open a log in a
 * temporary folder, send messages with vlk_log and read the file back, where split_log_line
 * separates the prefix from the message; console output is captured from standard error instead.
 * The logger's state belongs to the process, so a test that wants another target or threshold
 * calls vlk_log_reset before it opens again. Two kinds of test need other processes: failed opens
 * end the process that makes them, and the locking between processes is tried with two children
 * that run LogChild.
 */
#include "vlklog/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "test_process.h"
#include "vlkcommon/alias.h"
#include "vlkcommon/console.h"
#include "vlkcommon/numbers.h"
#include "vlkcommon/result_codes.h"

namespace {

constexpr uint64_t MEGABYTE = 1048576;

// Each test starts from the state before vlk_log_open and with the default LogFileSize.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vlk_log_reset();
        vlk_log_configure({.file_size_mb = 1});
    }
    void TearDown() override
    {
        vlk_log_reset();
        vlk_log_configure({.file_size_mb = 1});
    }
};

// Puts a backslash before each character with a meaning in a pattern, so "agent.log" becomes
// "agent\.log". File paths need this before they go into a regex; in the replacement, $& stands
// for the matched character.
std::string regex_escape(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)");
}

std::vector<std::string> messages_of(const std::string& path)
{
    std::vector<std::string> messages;
    for (const std::string& line : read_lines(path)) {
        long thread_id = 0;
        std::string message;
        // A line that does not parse is kept with a marker and not skipped, so it shows up in the
        // comparison of the caller.
        messages.push_back(split_log_line(line, &thread_id, &message) ? message : "<bad line> " + line);
    }
    return messages;
}

TEST_F(LogTest, FileLineHasThreadIdLocalTimeAndMessage)
{
    temp_folder_t folder("format");
    const std::string path = folder.file("agent.log");
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, path.c_str()));
    // The two clock readings enclose the call, so the time stamp in the line can be checked
    // without knowing its exact value.
    const std::time_t before = std::time(nullptr);
    vlk_log(LOGLVL_WARNING, "hello %s %d", "world", 42);
    const std::time_t after = std::time(nullptr);

    const std::string content = read_file(path);
    std::smatch match;
    // Group 1 is the padding, 2 the thread id, 3 to 8 the date and time, and the last the
    // milliseconds. regex_match has to cover the whole content, so a second line in the file would
    // fail too.
    const std::regex line(R"(^( *)([0-9]+):([0-9]{4})([0-9]{2})([0-9]{2}):([0-9]{2})([0-9]{2})([0-9]{2})\.([0-9]{3}) hello world 42\n$)");
    ASSERT_TRUE(std::regex_match(content, match, line)) << content;

    const std::string id = std::to_string(current_thread_id());
    EXPECT_EQ(id, match[2].str());
    // An id of four digits is preceded by two spaces; one of six or more digits has no padding and
    // is not cut.
    EXPECT_EQ(id.size() >= 6 ? 0u : 6 - id.size(), match[1].str().size()) << "thread id right-aligned in six columns";

    std::tm stamp{};
    stamp.tm_year = std::stoi(match[3].str()) - 1900;
    stamp.tm_mon = std::stoi(match[4].str()) - 1;
    stamp.tm_mday = std::stoi(match[5].str());
    stamp.tm_hour = std::stoi(match[6].str());
    stamp.tm_min = std::stoi(match[7].str());
    stamp.tm_sec = std::stoi(match[8].str());
    // With -1, mktime works out itself whether daylight saving time applies; a fixed 0 would put
    // the result an hour off in summer.
    stamp.tm_isdst = -1;
    const std::time_t written = std::mktime(&stamp);
    // mktime reads the fields as local time, so a stamp in UTC would miss the window by the zone's
    // offset. One second of slack is left on each side.
    EXPECT_GE(written, before - 1) << "local time, not UTC";
    EXPECT_LE(written, after + 1) << "local time, not UTC";
}

TEST_F(LogTest, LevelFilter)
{
    struct case_t {
        int threshold;
        int level;
        bool written;
    };
    // Level 127 passes at any threshold tried here, even 0, and LOGLVL_NONE at none. The rest pass
    // when they are not above the threshold, so 126 gets no special treatment although it is next
    // to 127.
    const case_t cases[] = {
        {4, LOGLVL_NONE, false},     {1, LOGLVL_NONE, false},    {3, LOGLVL_CRITICAL, true},
        {3, LOGLVL_ERROR, true},     {3, LOGLVL_WARNING, true},  {3, LOGLVL_DEBUG, false},
        {4, LOGLVL_DEBUG, true},     {1, LOGLVL_ERROR, false},   {1, LOGLVL_ALWAYS, true},
        {4, LOGLVL_ALWAYS, true},    {0, LOGLVL_ALWAYS, true},   {0, LOGLVL_CRITICAL, false},
        {3, 5, false},               {4, 126, false},
    };
    for (const case_t& c : cases) {
        vlk_log_reset();
        // Target 99 opens nothing but still sets the threshold.
        vlk_log_open(99, c.threshold, nullptr);
        EXPECT_EQ(c.written, vlk_log_enabled(c.level)) << "threshold " << c.threshold << " level " << c.level;
    }

    // The first half asked vlk_log_enabled; this half sends real messages to make sure that
    // vlk_log filters in the same way.
    temp_folder_t folder("levels");
    const std::string path = folder.file("agent.log");
    vlk_log_reset();
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, path.c_str()));
    for (int level : {LOGLVL_NONE, LOGLVL_CRITICAL, LOGLVL_ERROR, LOGLVL_WARNING, LOGLVL_DEBUG, LOGLVL_ALWAYS})
        vlk_log(level, "level %d", level);
    EXPECT_EQ((std::vector<std::string>{"level 1", "level 2", "level 3", "level 127"}), messages_of(path));
}

TEST_F(LogTest, MessagesOfTheGroundLibraryPassTheSameThreshold)
{
    temp_folder_t folder("common");
    const std::string path = folder.file("agent.log");
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, path.c_str()));
    EXPECT_EQ(SUCCEED, is_ip6("::1"));
    ASSERT_EQ(SUCCEED, add_alias("ground.a", "agent.ping"));
    // Both calls succeed but log at debug level, so nothing of them may reach a log opened for
    // warnings.
    EXPECT_EQ(std::vector<std::string>{}, messages_of(path));

    vlk_log_reset();
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_DEBUG, path.c_str()));
    EXPECT_EQ(SUCCEED, is_ip6("::1"));
    ASSERT_EQ(SUCCEED, add_alias("ground.b", "agent.ping"));
    // The same file is used again, so this exact list also shows that the first round left no line
    // in it.
    EXPECT_EQ((std::vector<std::string>{"In is_ip6() ip:'::1'", "End of is_ip6():SUCCEED",
                                        "Alias added: \"ground.b\" -> \"agent.ping\""}),
              messages_of(path));
    // The aliases are kept in a list of the process and would otherwise still be there for later
    // tests.
    alias_list_free();
}

TEST_F(LogTest, ConsoleLinesCarryTheLevelPrefix)
{
    // With a target that opens nothing, the messages go to standard error, where they can be
    // captured.
    vlk_log_open(99, LOGLVL_DEBUG, nullptr);
    const std::string head = std::string(program_name) + " [" + std::to_string(current_thread_id()) + "]: ";
    ::testing::internal::CaptureStderr();
    vlk_log(LOGLVL_CRITICAL, "c%d", 1);
    vlk_log(LOGLVL_ERROR, "e");
    vlk_log(LOGLVL_WARNING, "w");
    vlk_log(LOGLVL_DEBUG, "d");
    // The argument is itself "%s" and has to come out unchanged, which shows that a finished
    // message is not used as a format again.
    vlk_log(LOGLVL_ALWAYS, "a %s", "%s");
    vlk_log(LOGLVL_NONE, "never");
    // Critical and error messages differ only in the case of their prefix, level 127 has no
    // prefix, and the LOGLVL_NONE message leaves no trace.
    EXPECT_EQ(head + "ERROR: c1\n" + head + "Error: e\n" + head + "Warning: w\n" + head + "DEBUG: d\n" + head + "a %s\n",
              ::testing::internal::GetCapturedStderr());
}

TEST_F(LogTest, DebugLevelZeroOpensNothingAndWritesOnlyLevel127ToStandardError)
{
    temp_folder_t folder("level0");
    const std::string path = folder.file("agent.log");
    // The open reports success although it creates no file; only the threshold of 0 is in force
    // afterwards.
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, 0, path.c_str()));
    EXPECT_FALSE(std::filesystem::exists(path));
    ::testing::internal::CaptureStderr();
    vlk_log(LOGLVL_CRITICAL, "critical");
    vlk_log(LOGLVL_ALWAYS, "stopped");
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(program_name) + " [" + std::to_string(current_thread_id()) + "]: stopped\n", text);
}

// The number is the size of the whole message before the cut, not the number of bytes dropped.
std::string cut_note(size_t total)
{
    return " ... [cut: " + std::to_string(total) + " bytes in all]";
}

// A message of any size costs at most LOG_MESSAGE_MAX bytes of log and says what it had.
TEST_F(LogTest, LongMessagesAreCutAndSaySo)
{
    struct cut_case {
        std::string text;
        std::string written;
    };
    const std::string max(LOG_MESSAGE_MAX, 'b');
    const std::string euro = "\xe2\x82\xac";
    // In the fourth row the euro sign starts at the last byte allowed, so its three bytes do not
    // fit: LOG_MESSAGE_MAX - 1 letters remain and the total is LOG_MESSAGE_MAX - 1 + 3 + 1. In the
    // last row the sign ends exactly at the limit and stays, and only the "z" is cut.
    const cut_case cases[] = {
        {max, max},
        {max + "c", max + cut_note(LOG_MESSAGE_MAX + 1)},
        {std::string(128 * MEGABYTE, 'r'), std::string(LOG_MESSAGE_MAX, 'r') + cut_note(128 * MEGABYTE)},
        // A cut never splits a character: the euro sign straddling the limit goes whole.
        {std::string(LOG_MESSAGE_MAX - 1, 'a') + euro + "z",
         std::string(LOG_MESSAGE_MAX - 1, 'a') + cut_note(LOG_MESSAGE_MAX + 3)},
        {std::string(LOG_MESSAGE_MAX - 3, 'a') + euro + "z", std::string(LOG_MESSAGE_MAX - 3, 'a') + euro + cut_note(LOG_MESSAGE_MAX + 1)},
    };

    temp_folder_t folder("long");
    const std::string path = folder.file("agent.log");
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, path.c_str()));
    for (const cut_case& c : cases) {
        // The next message creates the file again, so each round finds exactly one line.
        std::filesystem::remove(path);
        vlk_log(LOGLVL_WARNING, "%s", c.text.c_str());
        const std::vector<std::string> messages = messages_of(path);
        ASSERT_EQ(1u, messages.size()) << c.text.size();
        // Compared inside EXPECT_TRUE, so that a failure prints the last 40 characters and not two
        // very long strings.
        EXPECT_TRUE(messages[0] == c.written) << c.text.size() << ": " << messages[0].substr(messages[0].size() - 40);
    }

    // The console target cuts the same way.
    vlk_log_reset();
    ::testing::internal::CaptureStderr();
    vlk_log(LOGLVL_ALWAYS, "%s", cases[1].text.c_str());
    const std::string text = ::testing::internal::GetCapturedStderr();
    // Skips the program name and thread id; the 3 is the length of "]: ".
    const size_t start = text.find("]: ") + 3;
    EXPECT_TRUE(cases[1].written + "\n" == text.substr(start)) << text.substr(text.size() - 40);
}

// Outside text in a message (a requested key, a command's output) cannot start a line of its own.
TEST_F(LogTest, ControlCharactersAreEscapedSoOneCallIsOneLine)
{
    struct escape_case {
        const char* text;
        const char* written;
    };
    // Line feed, carriage return and tab get their short escapes, and other control bytes, 0x7f
    // included, become \x and two hex digits. Backslashes are not doubled, so the written form
    // cannot be turned back for certain: a path with "\n" in it looks like an escaped line feed.
    const escape_case cases[] = {
        {"key[a]\n  1234:20240101:000000.000 forged line", "key[a]\\n  1234:20240101:000000.000 forged line"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"\x01\x1b[31m\x1f\x7f", "\\x01\\x1b[31m\\x1f\\x7f"},
        // Printable text, backslashes and UTF-8 stay as they are.
        {"C:\\dir\\n.txt \xc3\xa9 ~", "C:\\dir\\n.txt \xc3\xa9 ~"},
    };

    temp_folder_t folder("escape");
    const std::string path = folder.file("agent.log");
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, path.c_str()));
    std::vector<std::string> expected;
    for (const escape_case& c : cases) {
        vlk_log(LOGLVL_WARNING, "requested [%s]", c.text);
        expected.push_back(std::string("requested [") + c.written + "]");
    }
    EXPECT_EQ(expected, messages_of(path));

    vlk_log_reset();
    ::testing::internal::CaptureStderr();
    vlk_log(LOGLVL_ALWAYS, "%s", cases[0].text);
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(cases[0].written) + "\n", text.substr(text.find("]: ") + 3));
}

TEST_F(LogTest, NullPathOrEventLogTargetWritesNothingToTheConsole)
{
    // A file target without a path behaves like the event log here: the open succeeds and standard
    // error stays empty.
    for (int target : {LOG_TARGET_FILE, LOG_TARGET_EVENTLOG}) {
        vlk_log_reset();
        ASSERT_EQ(SUCCEED, vlk_log_open(target, LOGLVL_DEBUG, nullptr));
        ::testing::internal::CaptureStderr();
        vlk_log(LOGLVL_DEBUG, "vlklog test: event log target %d", target);
        // Closed while the capture is still running, so that output made by the close would be
        // noticed too.
        vlk_log_close();
        EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    }
}

TEST_F(LogTest, RotatesOnlyWhenLargerThanLogFileSize)
{
    temp_folder_t folder("rotate");
    const std::string path = folder.file("agent.log");
    const std::string backup = path + ".old";
    write_file_of_size(path, MEGABYTE);
    write_file(backup, "stale backup\n");
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, path.c_str()));

    // Exactly LogFileSize megabytes: no rotation yet.
    vlk_log(LOGLVL_WARNING, "first");
    // The size is checked before a message is written, so the log may pass the limit by the line
    // that was just added. This content is kept to compare it with the backup later.
    const std::string after_first = read_file(path);
    ASSERT_GT(after_first.size(), MEGABYTE);
    EXPECT_EQ("stale backup\n", read_file(backup));

    // Now larger: the whole old log becomes the backup, replacing the stale one.
    vlk_log(LOGLVL_WARNING, "second");
    EXPECT_EQ(after_first, read_file(backup));
    EXPECT_EQ(std::vector<std::string>{"second"}, messages_of(path));
}

TEST_F(LogTest, OneByteOverTheLimitRotatesBeforeTheMessage)
{
    temp_folder_t folder("rotate2");
    const std::string path = folder.file("agent.log");
    // The limit is raised to two megabytes to show that the configured value counts and not a
    // fixed one.
    vlk_log_configure({.file_size_mb = 2});
    write_file_of_size(path, 2 * MEGABYTE + 1);
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, path.c_str()));
    vlk_log(LOGLVL_WARNING, "new file");
    EXPECT_EQ(2 * MEGABYTE + 1, std::filesystem::file_size(path + ".old"));
    EXPECT_EQ(std::vector<std::string>{"new file"}, messages_of(path));
}

TEST_F(LogTest, LogFileSizeZeroNeverRotates)
{
    temp_folder_t folder("norotate");
    const std::string path = folder.file("agent.log");
    vlk_log_configure({.file_size_mb = 0});
    // Three megabytes are well above the default limit, so a rotation would be certain if 0 were
    // not taken as "off".
    write_file_of_size(path, 3 * MEGABYTE);
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, path.c_str()));
    vlk_log(LOGLVL_WARNING, "appended");
    EXPECT_FALSE(std::filesystem::exists(path + ".old"));
    EXPECT_GT(std::filesystem::file_size(path), 3 * MEGABYTE);
}

TEST_F(LogTest, FailedRenameTruncatesAndExplains)
{
    temp_folder_t folder("badrename");
    const std::string path = folder.file("agent.log");
    const std::string backup = path + ".old";
    // A non-empty folder under the backup name can be neither deleted nor replaced.
    std::filesystem::create_directory(backup);
    write_file(backup + "/keep", "x");
    // One byte over the limit, so the first message already starts the rotation that is bound to
    // fail.
    write_file_of_size(path, MEGABYTE + 1);
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, path.c_str()));

    vlk_log(LOGLVL_WARNING, "triggering message");

    // The old content is gone, and both explanations stand before the message that caused the
    // rotation: first the system error, then what was done about it.
    const std::vector<std::string> messages = messages_of(path);
    ASSERT_EQ(3u, messages.size()) << read_file(path).substr(0, 2000);
    const std::regex cannot_rename("^cannot rename log file \"" + regex_escape(path) + "\" to \"" + regex_escape(backup) +
                                   "\": \\[[0-9]+\\] .+$");
    EXPECT_TRUE(std::regex_match(messages[0], cannot_rename)) << messages[0];
    EXPECT_EQ("Logfile \"" + path +
                  "\" size reached configured limit LogFileSize. Renaming the logfile to \"" + backup +
                  "\" and starting a new logfile failed. The logfile was truncated and started from beginning.",
              messages[1]);
    EXPECT_EQ("triggering message", messages[2]);
    EXPECT_TRUE(std::filesystem::exists(backup + "/keep"));
}

TEST_F(LogTest, UnopenableFileLosesOnlyThatMessage)
{
    temp_folder_t folder("lost");
    const std::string path = folder.file("agent.log");
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, path.c_str()));
    vlk_log(LOGLVL_WARNING, "one");
    std::filesystem::remove(path);
    // A folder under the log's name makes the next open of the file fail on any platform.
    std::filesystem::create_directory(path);
    vlk_log(LOGLVL_WARNING, "lost");
    std::filesystem::remove(path);
    vlk_log(LOGLVL_WARNING, "three");
    // "one" is missing because the test removed its file. "three" shows that the logger tries to
    // open the path again after a failure and does not give up.
    EXPECT_EQ(std::vector<std::string>{"three"}, messages_of(path));
}

TEST_F(LogTest, OpenFailuresEndTheProcess)
{
    temp_folder_t folder("openfail");
    struct case_t {
        std::string path;
        const char* message;
    };
    const case_t cases[] = {
        {std::string(2048, 'a'), "too long path for logfile"},
        {std::string(5000, 'a'), "too long path for logfile"},
        // 2047 bytes pass the length check and fail only when the system refuses the name.
        {std::string(2047, 'a'), "unable to open log file \\[a+\\]: \\[\\w+\\] "},
        {folder.file("missing") + "/agent.log", "unable to open log file \\[.*agent\\.log\\]: \\[\\w+\\] "},
    };
    // Death-test patterns are the simple kind that every platform's test framework accepts.
    for (const case_t& c : cases) {
        // The death test runs the open in a child process, so its exit does not end the test run.
        // The expected code comes from a helper because POSIX keeps only the low eight bits of an
        // exit status, which turns -1 into 255.
        EXPECT_EXIT(vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, c.path.c_str()),
                    ::testing::ExitedWithCode(exit_code_minus_one()), c.message)
            << c.path.size() << " bytes";
    }
}

TEST_F(LogTest, ThreadsNeverInterleaveLines)
{
    temp_folder_t folder("threads");
    const std::string path = folder.file("agent.log");
    // 600 lines of 9000 bytes make over 5 megabytes. With the default limit the log would rotate
    // several times, and each rotation would replace the backup and lose lines.
    vlk_log_configure({.file_size_mb = 0});
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, path.c_str()));

    // Lines longer than a stdio buffer take several writes each, so without the lock they mix.
    constexpr int THREADS = 4;
    constexpr int LINES = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            // Each thread writes its own letter, so a piece of another thread's line inside a
            // message is noticed by the comparison below.
            const std::string body(9000, static_cast<char>('a' + t));
            for (int i = 0; i < LINES; ++i)
                vlk_log(LOGLVL_WARNING, "%d %s", t, body.c_str());
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    int counts[THREADS] = {};
    for (const std::string& message : messages_of(path)) {
        const int t = message[0] - '0';
        ASSERT_TRUE(t >= 0 && t < THREADS) << message.substr(0, 80);
        ASSERT_EQ(std::to_string(t) + " " + std::string(9000, static_cast<char>('a' + t)), message);
        ++counts[t];
    }
    // Whole lines are not enough: the count per thread shows that none was lost or written twice.
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(LINES, counts[t]);
}

constexpr const char* CHILD_LOG_ENV = "VLKLOG_TEST_CHILD_LOG";
constexpr int CHILD_LINES = 600;
constexpr size_t CHILD_LINE_SIZE = 9000;

// Run only as the child of ProcessesNeverInterleaveLines.
TEST(LogChild, WriteLines)
{
    const char* path = std::getenv(CHILD_LOG_ENV);
    // In a normal run the variable is not set and the test skips itself; the parent test sets it
    // to the log path.
    if (path == nullptr)
        GTEST_SKIP() << "runs only as a child process";
    vlk_log_configure({.file_size_mb = 0});
    ASSERT_EQ(SUCCEED, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, path));
    const std::string body(CHILD_LINE_SIZE, 'p');
    // The id is repeated in the message so that the parent, which does not know the child's thread
    // id, can compare it with the line's prefix.
    const std::string id = std::to_string(current_thread_id());
    for (int i = 0; i < CHILD_LINES; ++i)
        vlk_log(LOGLVL_WARNING, "%s %s", id.c_str(), body.c_str());
    vlk_log_close();
}

TEST_F(LogTest, ProcessesNeverInterleaveLines)
{
    temp_folder_t folder("processes");
    const std::string path = folder.file("agent.log");
    // Both children are started before either is waited for, so that their writing can overlap.
    const long long first = start_self("LogChild.WriteLines", CHILD_LOG_ENV, path);
    const long long second = start_self("LogChild.WriteLines", CHILD_LOG_ENV, path);
    ASSERT_EQ(0, wait_self(first));
    ASSERT_EQ(0, wait_self(second));

    int lines = 0;
    for (const std::string& line : read_lines(path)) {
        long thread_id = 0;
        std::string message;
        ASSERT_TRUE(split_log_line(line, &thread_id, &message)) << line.substr(0, 80);
        // A prefix from one process joined to the body of the other would fail here, as the two
        // ids would differ.
        ASSERT_EQ(std::to_string(thread_id) + " " + std::string(CHILD_LINE_SIZE, 'p'), message);
        ++lines;
    }
    EXPECT_EQ(2 * CHILD_LINES, lines);
}

} // namespace
