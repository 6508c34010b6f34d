#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "velkor_agent/logfile.h"
#include "velkor_agent/logfile_dir.h"
#include "vlkcommon/result_codes.h"
#include "vlklog/log.h"

namespace fs = std::filesystem;

namespace {

// A scratch directory, removed afterwards; paths are built with the platform's separator.
class LogfileTest : public ::testing::Test {
protected:
    std::string dir;  // with its trailing separator

    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path base = fs::temp_directory_path() / (std::string("vlk_logfile_") + info->name());
        fs::remove_all(base);
        fs::create_directories(base);
        dir = base.string();
        if (dir.back() != logfile_path_delimiter())
            dir += logfile_path_delimiter();
    }

    // The calls of a test are one pass: ending it closes the file it kept open, which Windows
    // would not let the directory be removed with.
    void TearDown() override
    {
        end_log_pass();
        fs::remove_all(fs::path(dir));
    }

    std::string path(const std::string& name) const { return dir + name; }

    void write(const std::string& name, const std::string& bytes, bool append = false) const
    {
        std::ofstream f(path(name), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
        f << bytes;
    }

    void set_mtime(const std::string& name, int seconds, int milliseconds = 0) const
    {
        const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                                                std::chrono::milliseconds(milliseconds));
        fs::last_write_time(path(name), fs::file_time_type::clock::from_sys(
                                            std::chrono::time_point_cast<std::chrono::system_clock::duration>(when)));
    }
};

// Every line process_log gives from lastlogsize on, up to the end of the file.
std::vector<std::string> read_log(const std::string& file, uint64_t* lastlogsize, const char* encoding = "")
{
    std::vector<std::string> lines;
    for (;;) {
        std::optional<std::string> value;
        EXPECT_EQ(process_log(file.c_str(), lastlogsize, &value, encoding, 0), SUCCEED);
        if (!value)
            return lines;
        lines.push_back(*value);
    }
}

std::vector<std::string> read_logrt(const std::string& pattern, uint64_t* lastlogsize, int* mtime)
{
    std::vector<std::string> lines;
    for (;;) {
        std::optional<std::string> value;
        EXPECT_EQ(process_logrt(pattern.c_str(), lastlogsize, mtime, &value, "", 0), SUCCEED);
        if (!value)
            return lines;
        lines.push_back(*value);
    }
}

using lines_t = std::vector<std::string>;

// Up to `count` lines of process_logrt with a remembered file, as a logrt check reads them.
lines_t follow_logrt(const std::string& pattern, uint64_t* lastlogsize, int* mtime, log_follow_t* follow,
                     size_t count = 1000)
{
    lines_t lines;
    while (lines.size() < count) {
        std::optional<std::string> value;
        EXPECT_EQ(process_logrt(pattern.c_str(), lastlogsize, mtime, &value, "", 0, follow), SUCCEED);
        if (!value)
            break;
        lines.push_back(*value);
    }
    return lines;
}

TEST(SplitString, CutsAfterTheDelimiterInsideTheText)
{
    const char* text = "ab/cd";
    std::string p1, p2;
    ASSERT_EQ(split_string(text, text + 2, &p1, &p2), SUCCEED);
    EXPECT_EQ(p1, "ab/");
    EXPECT_EQ(p2, "cd");
    ASSERT_EQ(split_string(text, text, &p1, &p2), SUCCEED);
    EXPECT_EQ(p1, "a");
    EXPECT_EQ(p2, "b/cd");
    // The last character, and anything outside the text, cannot be split at.
    EXPECT_EQ(split_string(text, text + 4, &p1, &p2), FAIL);
    EXPECT_EQ(split_string(text, text + 5, &p1, &p2), FAIL);
    EXPECT_EQ(split_string(text + 1, text, &p1, &p2), FAIL);
    EXPECT_EQ(split_string("", text, &p1, &p2), FAIL);
}

TEST_F(LogfileTest, SplitFilenameFallsAtTheRightmostExistingDirectory)
{
    const char d = logfile_path_delimiter();
    fs::create_directories(fs::path(path("logs")));
    std::string directory, format;

    // logs exists, logs/app does not: the rest is the pattern, separators and all.
    const std::string plain = path("logs") + d + "app\\.log";
    ASSERT_EQ(split_filename(plain.c_str(), &directory, &format), SUCCEED);
    EXPECT_EQ(directory, path("logs") + d);
    EXPECT_EQ(format, "app\\.log");
    const std::string nested = path("logs") + d + "app" + d + "x\\.log";
    ASSERT_EQ(split_filename(nested.c_str(), &directory, &format), SUCCEED);
    EXPECT_EQ(directory, path("logs") + d);
    EXPECT_EQ(format, std::string("app") + d + "x\\.log");

    const std::string trailing = path("logs") + d;
    EXPECT_EQ(split_filename(trailing.c_str(), &directory, &format), FAIL);
    EXPECT_EQ(split_filename("", &directory, &format), FAIL);
    EXPECT_EQ(split_filename(nullptr, &directory, &format), FAIL);
    EXPECT_EQ(split_filename("no-separator", &directory, &format), FAIL);
    const std::string missing = std::string("no-such-dir-vlk") + d + "x" + d + "y";
    EXPECT_EQ(split_filename(missing.c_str(), &directory, &format), FAIL);

    // A directory part beyond the longest path with its terminator is refused, even when a shorter
    // split would do.
    const std::string longname = dir + std::string(LOGFILE_MAX_DIRECTORY, 'a') + d + "x";
    EXPECT_EQ(split_filename(longname.c_str(), &directory, &format), FAIL);
    EXPECT_TRUE(directory.empty());
}

TEST(AddLogfile, OrdersByMtimeThenByDescendingNameWithoutDuplicates)
{
    std::vector<logfile_entry_t> files;
    int alloc = 0;
    int num = 0;
    const struct {
        const char* name;
        int mtime;
    } adds[] = {{"app.log", 30}, {"app.log.1", 20}, {"a", 20}, {"b", 20}, {"app.log.2", 10},
                {"app.log", 30}, {"z", 40},         {"c", 20}, {"a", 20}};
    for (const auto& a : adds)
        add_logfile(&files, &alloc, &num, a.name, a.mtime);

    std::vector<std::string> order;
    for (const auto& f : files)
        order.push_back(f.filename + "@" + std::to_string(f.mtime));
    EXPECT_EQ(order, (lines_t{"app.log.2@10", "c@20", "b@20", "app.log.1@20", "a@20", "app.log@30", "z@40"}));
    EXPECT_EQ(num, 7);
    EXPECT_EQ(alloc, LOGFILE_ALLOC_STEP);

    for (int i = 0; i < LOGFILE_ALLOC_STEP; i++) {
        // Built in two steps: GCC 12 at -O3 warns falsely (-Wrestrict) about "f" + to_string.
        std::string name = "f";
        name += std::to_string(i);
        add_logfile(&files, &alloc, &num, name.c_str(), 100 + i);
    }
    EXPECT_EQ(alloc, 2 * LOGFILE_ALLOC_STEP);
    EXPECT_EQ(num, 7 + LOGFILE_ALLOC_STEP);

    free_logfiles(&files, &alloc, &num);
    EXPECT_EQ(alloc, 0);
    EXPECT_EQ(num, 0);
    EXPECT_TRUE(files.empty());
}

TEST(ChooseLogfile, FollowsTheStoredMtime)
{
    // Ordered candidates: old@10, b@20, a@20, new@30.
    const std::vector<logfile_entry_t> files = {{"old", 10}, {"b", 20}, {"a", 20}, {"new", 30}};
    const struct {
        int mtime;
        unsigned char skip;
        int expected;
    } cases[] = {
        {0, 0, 0},   // a new check starts with the oldest
        {10, 0, 0},  // the stored file itself
        {15, 0, 2},  // the stored file is gone: the next newer time, the last file of that time
        {20, 0, 2},  // equal times: the last in order, a
        {30, 0, 3},
        {40, 0, 3},  // everything older than the stored time: the newest
        {0, 1, 3},   // skip starts at the newest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mtime);
        EXPECT_EQ(files[static_cast<size_t>(choose_logfile(files, c.mtime, c.skip))].filename,
                  files[static_cast<size_t>(c.expected)].filename);
    }
}

TEST_F(LogfileTest, LogReadsLineByLineTrimmedAndRestartsAfterTruncation)
{
    write("app.log", "one\r\ntwo  \n\nthree");
    uint64_t pos = 0;
    EXPECT_EQ(read_log(path("app.log"), &pos), (lines_t{"one", "two", "", "three"}));
    EXPECT_EQ(pos, 17u);

    write("app.log", "\nfour\n", true);
    EXPECT_EQ(read_log(path("app.log"), &pos), (lines_t{"", "four"}));
    EXPECT_EQ(pos, 23u);

    // Shorter than the position: replaced, read again from its start.
    write("app.log", "new\n");
    EXPECT_EQ(read_log(path("app.log"), &pos), (lines_t{"new"}));
    EXPECT_EQ(pos, 4u);
}

TEST_F(LogfileTest, LogSkipStartsAtTheEndAndMissingFilesFail)
{
    write("app.log", "old\nlines\n");
    uint64_t pos = 0;
    std::optional<std::string> value;
    ASSERT_EQ(process_log(path("app.log").c_str(), &pos, &value, "", 1), SUCCEED);
    EXPECT_FALSE(value);
    EXPECT_EQ(pos, 10u);
    write("app.log", "fresh\n", true);
    EXPECT_EQ(read_log(path("app.log"), &pos), (lines_t{"fresh"}));

    pos = 0;
    EXPECT_EQ(process_log(path("missing.log").c_str(), &pos, &value, "", 0), FAIL);
    EXPECT_EQ(process_log(dir.c_str(), &pos, &value, "", 0), FAIL);  // a directory cannot be read
}

TEST_F(LogfileTest, LongLinesComeInPiecesAndUtf16IsSplitAtTwoByteLineEnds)
{
    write("long.log", std::string(LOGFILE_LINE_SIZE + 10, 'x') + "\nend\n");
    uint64_t pos = 0;
    const lines_t lines = read_log(path("long.log"), &pos);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), LOGFILE_LINE_SIZE);
    EXPECT_EQ(lines[1], std::string(10, 'x'));
    EXPECT_EQ(lines[2], "end");

    // "a\n" and U+010A (its low byte is a line feed) then CR LF, in UTF-16LE.
    write("u16.log", std::string("a\0\n\0\x0a\x01\r\0\n\0", 10));
    pos = 0;
    EXPECT_EQ(read_log(path("u16.log"), &pos, "UTF-16"), (lines_t{"a", "\xC4\x8A"}));
    EXPECT_EQ(pos, 10u);
}

TEST_F(LogfileTest, LogrtFinishesTheOlderFileThenMovesToTheNewerFromItsStart)
{
    write("app.log.1", "r1\nr2\n");
    set_mtime("app.log.1", 1000);
    write("app.log", "n1\n");
    set_mtime("app.log", 2000);
    write("other.txt", "not me\n");
    const std::string pattern = dir + "app\\.log";

    // The stored position is in app.log.1 (mtime 1000) after "r1".
    uint64_t pos = 3;
    int mtime = 1000;
    EXPECT_EQ(read_logrt(pattern, &pos, &mtime), (lines_t{"r2", "n1"}));
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(mtime, 2000);

    // A new check reads everything, oldest first.
    pos = 0;
    mtime = 0;
    EXPECT_EQ(read_logrt(pattern, &pos, &mtime), (lines_t{"r1", "r2", "n1"}));

    // Equal times: the base name is last in order, and that is where reading continues.
    set_mtime("app.log", 1000);
    pos = 0;
    mtime = 1000;
    EXPECT_EQ(read_logrt(pattern, &pos, &mtime), (lines_t{"n1"}));

    // Skip: at the end of the newest.
    std::optional<std::string> value;
    pos = 0;
    mtime = 0;
    ASSERT_EQ(process_logrt(pattern.c_str(), &pos, &mtime, &value, "", 1), SUCCEED);
    EXPECT_FALSE(value);
    EXPECT_EQ(pos, 3u);
}

TEST_F(LogfileTest, LogrtFindsTheFileItReadsUnderItsNewNameWithinOneSecond)
{
    const std::string pattern = dir + "app\\.log";
    write("app.log", "a1\na2\n");
    set_mtime("app.log", 1000, 100);
    uint64_t pos = 0;
    int mtime = 0;
    log_follow_t follow;
    EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow, 1), (lines_t{"a1"}));

    // Renamed away and replaced by a longer file within the same second: by mtime alone the
    // reading would go on in the new file at the old offset.
    fs::rename(path("app.log"), path("app.log.1"));
    write("app.log", "b1\nb2\n");
    set_mtime("app.log", 1000, 600);
    EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), (lines_t{"a2", "b1", "b2"}));
    EXPECT_EQ(pos, 6u);
    EXPECT_EQ(mtime, 1000);

    // Without the remembered file (a restart with the server's position) the stored mtime
    // decides, as before: the two files share a second and the newest is taken.
    pos = 3;
    mtime = 1000;
    EXPECT_EQ(read_logrt(pattern, &pos, &mtime), (lines_t{"b2"}));
}

TEST_F(LogfileTest, LogrtKeepsToItsFileWhenAListingLacksIt)
{
    const std::string pattern = dir + "app\\.log";
    write("app.log.1", "w1\n");
    set_mtime("app.log.1", 1000);
    write("app.log", "x1\nx2\n");
    set_mtime("app.log", 2000);
    uint64_t pos = 0;
    int mtime = 0;
    log_follow_t follow;
    EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), (lines_t{"w1", "x1", "x2"}));
    end_log_pass();

    // A listing without the file read, as a directory read raced by its rename gives, and
    // nothing newer listed: the older file must not become the one followed, or the file
    // read would come again from its start once listed as newer than that one.
    fs::rename(path("app.log"), path("moved.txt"));
    EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), lines_t{});
    EXPECT_EQ(pos, 6u);
    EXPECT_EQ(mtime, 2000);
    end_log_pass();

    fs::rename(path("app.log.1"), path("app.log.2"));
    fs::rename(path("moved.txt"), path("app.log.1"));
    write("app.log", "y1\n");
    set_mtime("app.log", 3000);
    EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), (lines_t{"y1"}));
}

TEST_F(LogfileTest, LogrtFinishesATruncatedFileInItsCopy)
{
    const std::string pattern = dir + "app\\.log";
    // Written again after the truncation: shorter than the position, and longer than it.
    for (const std::string refill : {"d1\n", "d1 a longer line\nd2\n"}) {
        SCOPED_TRACE(refill);
        fs::remove(path("app.log.1"));
        write("app.log", "c1\nc2\n");
        set_mtime("app.log", 1000);
        uint64_t pos = 0;
        int mtime = 0;
        log_follow_t follow;
        ASSERT_EQ(follow_logrt(pattern, &pos, &mtime, &follow, 1), (lines_t{"c1"}));

        write("app.log", "c3\n", true);
        fs::copy_file(path("app.log"), path("app.log.1"));
        // All in one second, so the stored mtime cannot tell the copy from the original.
        set_mtime("app.log.1", 1000, 300);
        write("app.log", refill);
        set_mtime("app.log", 1000, 600);
        const lines_t expected = refill.size() == 3 ? lines_t{"c2", "c3", "d1"} : lines_t{"c2", "c3", "d1 a longer line", "d2"};
        EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), expected);
        EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), lines_t{});
    }
}

TEST_F(LogfileTest, LogrtWhoseTruncatedFileLostItsCopyReadsTheNewerCopiesFirst)
{
    const std::string pattern = dir + "app\\.log";
    write("app.log", "c1\nc2\n");
    set_mtime("app.log", 1000, 100);
    uint64_t pos = 0;
    int mtime = 0;
    log_follow_t follow;
    ASSERT_EQ(follow_logrt(pattern, &pos, &mtime, &follow, 1), (lines_t{"c1"}));
    end_log_pass();

    // Two copy-truncate rotations, and the copy of the file read already removed by the time
    // the check comes round: its rest is gone, the later copy is not.
    write("app.log", "d1\n");
    fs::copy_file(path("app.log"), path("app.log.1"));
    set_mtime("app.log.1", 1001);
    write("app.log", "e1\n");
    set_mtime("app.log", 1002);
    EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), (lines_t{"d1", "e1"}));
    EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), lines_t{});

    // Truncated with no copy at all: read again from its start.
    end_log_pass();
    fs::remove(path("app.log.1"));
    write("app.log", "f1\n");
    set_mtime("app.log", 1003);
    EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), (lines_t{"f1"}));
}

TEST_F(LogfileTest, LogrtReadsCopiesMadeBeforeAnythingOfTheFileWasRead)
{
    const std::string pattern = dir + "app\\.log";
    write("app.log", "");
    set_mtime("app.log", 1000);
    uint64_t pos = 0;
    int mtime = 0;
    log_follow_t follow;
    ASSERT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), lines_t{});

    // Two copy-truncate rotations before the next check.
    write("app.log", "x1\n");
    fs::copy_file(path("app.log"), path("app.log.1"));
    write("app.log", "x2\n");
    fs::rename(path("app.log.1"), path("app.log.2"));
    fs::copy_file(path("app.log"), path("app.log.1"));
    write("app.log", "x3\n");
    set_mtime("app.log.2", 1001);
    set_mtime("app.log.1", 1002);
    set_mtime("app.log", 1003);
    EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), (lines_t{"x1", "x2", "x3"}));
}

// A copy-truncate rotation copies the file and truncates it a moment later, and the writer
// goes on meanwhile: a check that comes round between the two sees the copy beside a file
// that still holds everything copied. The copy is no newer file to read from its start.
TEST_F(LogfileTest, LogrtBetweenTheCopyAndTheTruncationReadsNoLineTwice)
{
    const std::string pattern = dir + "app\\.log";
    struct {
        const char* name;
        bool appended_after_copy;  // the writer adds a line between the copy and the truncation
    } const cases[] = {{"copy newest", false}, {"copy older than the last write", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole seconds apart: the C runtime of Windows sets file times to the second.
        fs::remove(path("app.log.1"));
        write("app.log", "c1\nc2\n");
        set_mtime("app.log", 1000);
        uint64_t pos = 0;
        int mtime = 0;
        log_follow_t follow;
        ASSERT_EQ(follow_logrt(pattern, &pos, &mtime, &follow, 1), (lines_t{"c1"}));
        end_log_pass();

        fs::copy_file(path("app.log"), path("app.log.1"));
        set_mtime("app.log.1", 1001);
        if (c.appended_after_copy) {
            write("app.log", "c3\n", true);
            set_mtime("app.log", 1002);
        }
        const lines_t before_truncation = c.appended_after_copy ? lines_t{"c2", "c3"} : lines_t{"c2"};
        EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), before_truncation);
        end_log_pass();
        EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), lines_t{});
        end_log_pass();

        write("app.log", "d1\n");
        set_mtime("app.log", 1003);
        EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), (lines_t{"d1"}));
        end_log_pass();
    }
}

// The same window when nothing of the file had been read: the copy lists before the file it
// was made of, and the file is then read on from where the copy ends.
TEST_F(LogfileTest, LogrtReadsTheFileOnFromItsCopyBeforeItsTruncation)
{
    const std::string pattern = dir + "app\\.log";
    write("app.log", "");
    set_mtime("app.log", 1000);
    uint64_t pos = 0;
    int mtime = 0;
    log_follow_t follow;
    ASSERT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), lines_t{});

    write("app.log", "x1\n");
    fs::copy_file(path("app.log"), path("app.log.1"));
    set_mtime("app.log.1", 1001);
    write("app.log", "x2\n", true);
    set_mtime("app.log", 1002);
    EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), (lines_t{"x1", "x2"}));
    end_log_pass();

    // Truncated: x2 never reached the copy, and was read already.
    write("app.log", "x3\n");
    set_mtime("app.log", 1003);
    EXPECT_EQ(follow_logrt(pattern, &pos, &mtime, &follow), (lines_t{"x3"}));
}

TEST_F(LogfileTest, LogrtListsTheDirectoryOnceWhenNothingRotates)
{
    write("app.log", "a1\n");
    const std::string pattern = dir + "app\\.log";
    const std::string log_path = path("debug.txt");
    vlk_log_reset();
    ASSERT_EQ(vlk_log_open(LOG_TARGET_FILE, LOGLVL_DEBUG, log_path.c_str()), SUCCEED);
    // A stale ENOENT from before the call (the Windows split of the path leaves one) is no
    // sign of a rotation: "." and ".." are directories, not vanished names.
    uint64_t pos = 0;
    int mtime = 0;
    log_follow_t follow;
    std::optional<std::string> value;
    errno = ENOENT;
    EXPECT_EQ(process_logrt(pattern.c_str(), &pos, &mtime, &value, "", 0, &follow), SUCCEED);
    vlk_log_reset();
    EXPECT_EQ(value, std::optional<std::string>("a1"));

    std::ifstream in(log_path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t listings = 0;
    for (size_t at = text.find("directory reading cycle"); at != std::string::npos;
         at = text.find("directory reading cycle", at + 1))
        listings++;
    EXPECT_EQ(listings, 1u) << text;
}

TEST_F(LogfileTest, LogrtFailsWithoutMatchingFilesOrDirectory)
{
    write("app.log", "x\n");
    uint64_t pos = 0;
    int mtime = 0;
    std::optional<std::string> value;
    const std::string none = dir + "nothing\\.log";
    const std::string bad_regex = dir + "app(";
    const std::string no_dir = dir + "missing" + logfile_path_delimiter() + "sub" + logfile_path_delimiter() + "x";
    for (const std::string& pattern : {none, bad_regex, no_dir, dir}) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(process_logrt(pattern.c_str(), &pos, &mtime, &value, "", 0), FAIL);
        EXPECT_FALSE(value);
    }
}

}  // namespace
