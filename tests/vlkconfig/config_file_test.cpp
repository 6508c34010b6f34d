#include "vlkconfig/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vlkcommon/result_codes.h"
#include "vlklog/error_text.h"

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

namespace {

const char* current_test_name()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// What console_error writes after its "<program> [<thread>]" prefix.
::testing::Matcher<const std::string&> console_message(const std::string& message)
{
    return HasSubstr("]: " + message + "\n");
}

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Under the test's working folder and named after the test, so that a death-test
        // child that reruns the test body on Windows writes and names the same files.
        dir_ = fs::current_path() / (std::string("vlkconfig_") + current_test_name());
        fs::create_directories(dir_);
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Writes a fixture file and returns its path as the parser will print it.
    std::string write(const std::string& name, const std::string& content)
    {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    std::string path_of(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;

    int parse(const std::string& path, int optional = 0, int strict = 1)
    {
        return parse_config_file(path.c_str(), table_, optional, strict);
    }

    int number_ = 7;
    int bounded_ = 5;
    int required_number_ = 0;
    std::optional<std::string> text_;
    std::optional<std::string> required_text_ = std::string("preset");
    std::vector<std::string> list_;
    cfg_param_t table_[7] = {
        cfg_int("Number", &number_, CFG_OPTIONAL, 0, 0),
        cfg_int("Bounded", &bounded_, CFG_OPTIONAL, 2, 2048),
        cfg_int("RequiredNumber", &required_number_, CFG_MANDATORY, 0, 0),
        cfg_string("Text", &text_, CFG_OPTIONAL),
        cfg_string("RequiredText", &required_text_, CFG_MANDATORY),
        cfg_list("List", &list_),
        cfg_end(),
    };
};

TEST_F(ConfigFileTest, StoresTrimmedValuesByType)
{
    const std::string path = write("a.conf",
                                   "# comment\n"
                                   "  # indented comment\n"
                                   "\n"
                                   "\t Bounded = 5 \r\n"
                                   "Text=first\n"
                                   "Text=a#b\n"
                                   "List=x:y\n"
                                   "List=\n"
                                   "List = z \n"
                                   "RequiredNumber=1K\n");
    EXPECT_EQ(parse(path), SUCCEED);
    EXPECT_EQ(bounded_, 5);
    EXPECT_EQ(required_number_, 1024);
    EXPECT_EQ(number_, 7); // untouched default
    EXPECT_EQ(text_, "a#b");
    EXPECT_EQ(list_, (std::vector<std::string>{"x:y", "", "z"}));
}

TEST_F(ConfigFileTest, EmptyStringValueIsSet)
{
    EXPECT_EQ(parse(write("a.conf", "RequiredNumber=1\nText=\n")), SUCCEED);
    EXPECT_EQ(text_, "");
}

TEST_F(ConfigFileTest, IntegerValues)
{
    // Stored as the low 32 bits of the unsigned 64-bit value.
    const struct {
        const char* value;
        int expected;
    } good[] = {
        {"0", 0},       {"10", 10},          {"1K", 1024},        {"2M", 2097152},
        {"1G", 1 << 30}, {"1T", 0},          {"4294967297", 1},   {"18446744073709551615", -1},
    };
    for (const auto& c : good) {
        number_ = 7;
        EXPECT_EQ(parse(write("a.conf", "RequiredNumber=1\nNumber=" + std::string(c.value) + "\n")), SUCCEED);
        EXPECT_EQ(number_, c.expected) << c.value;
    }
}

TEST_F(ConfigFileTest, WrongIntegerValuesExit)
{
    const struct {
        const char* line;
        const char* name;
    } bad[] = {
        {"Number=", "Number"},          {"Number=1k", "Number"},       {"Number=+3", "Number"},
        {"Number=-1", "Number"},        {"Number=0x10", "Number"},     {"Number=5 5", "Number"},
        {"Number=K", "Number"},         {"Number=1KB", "Number"},      {"Number=18446744073709551616", "Number"},
        {"Bounded=1", "Bounded"},       {"Bounded=2049", "Bounded"},   {"Bounded=3K", "Bounded"},
        // 2^32 + 5 would wrap into range if the bounds were checked on 32 bits.
        {"Bounded=4294967301", "Bounded"},
    };
    for (const auto& c : bad) {
        const std::string path = write("bad.conf", std::string("# first\n") + c.line + "\n");
        EXPECT_EXIT(parse(path), ExitedWithCode(1),
                    console_message("wrong value of [" + std::string(c.name) + "] in config file [" + path +
                                    "], line 2"))
            << c.line;
    }
}

TEST_F(ConfigFileTest, BoundsAreInclusive)
{
    EXPECT_EQ(parse(write("a.conf", "RequiredNumber=1\nBounded=2\n")), SUCCEED);
    EXPECT_EQ(bounded_, 2);
    EXPECT_EQ(parse(write("a.conf", "RequiredNumber=1\nBounded=2K\n")), SUCCEED);
    EXPECT_EQ(bounded_, 2048);
}

TEST_F(ConfigFileTest, LineWithoutEqualsExitsWithItsLineNumber)
{
    const std::string path = write("a.conf", "# one\n\n   \nRequiredNumber=1\n\t no equals here \n");
    EXPECT_EXIT(parse(path), ExitedWithCode(1),
                console_message("invalid entry [no equals here] (not following \"parameter=value\" notation) in "
                                "config file [" + path + "], line 5"));
}

TEST_F(ConfigFileTest, UnknownParameter)
{
    // Names are case-sensitive, so "include" is not the Include directive.
    const std::string path = write("a.conf", "RequiredNumber=1\ninclude=x\nnumber=3\n");
    EXPECT_EXIT(parse(path), ExitedWithCode(1),
                console_message("unknown parameter [include] in config file [" + path + "], line 2"));
    EXPECT_EQ(parse(path, 0, 0), SUCCEED);
    EXPECT_EQ(number_, 7);
}

TEST_F(ConfigFileTest, MissingFile)
{
    const std::string path = path_of("missing.conf");
    EXPECT_EXIT(parse(path), ExitedWithCode(1),
                console_message("cannot open config file [" + path + "]: " + errno_text(ENOENT)));
    // An optional file is skipped without the mandatory check (RequiredNumber is 0).
    EXPECT_EQ(parse(path, 1), SUCCEED);
}

TEST_F(ConfigFileTest, MandatoryParameters)
{
    const std::string path = write("a.conf", "Number=1\n");
    EXPECT_EXIT(parse(path), ExitedWithCode(1),
                console_message("missing mandatory parameter [RequiredNumber] in config file [" + path + "]"));

    required_number_ = 3;
    required_text_.reset();
    EXPECT_EXIT(parse(path), ExitedWithCode(1),
                console_message("missing mandatory parameter [RequiredText] in config file [" + path + "]"));

    // A null path reads nothing but still checks.
    EXPECT_EXIT(parse_config_file(nullptr, table_, 0, 1), ExitedWithCode(1),
                console_message("missing mandatory parameter [RequiredText] in config file []"));
    required_text_ = "set";
    EXPECT_EQ(parse_config_file(nullptr, table_, 0, 1), SUCCEED);
}

TEST_F(ConfigFileTest, IncludeReadsNestedFilesInPlace)
{
    const std::string inner = write("inner.conf", "List=inner\nText=from inner\n");
    const std::string outer = write("outer.conf", "List=before\nInclude = " + inner + "\nList=after\nRequiredNumber=1\n");
    EXPECT_EQ(parse(outer), SUCCEED);
    EXPECT_EQ(list_, (std::vector<std::string>{"before", "inner", "after"}));
    EXPECT_EQ(text_, "from inner");
}

TEST_F(ConfigFileTest, IncludeOfANonAsciiNameIsRead)
{
    // The Include value is UTF-8 whatever the system's code page: "конфиг.conf".
    const std::string name = "\xd0\xba\xd0\xbe\xd0\xbd\xd1\x84\xd0\xb8\xd0\xb3.conf";
    std::ofstream(dir_ / fs::u8path(name), std::ios::binary) << "Text=from the included file\n";
    const std::u8string dir8 = dir_.u8string();
    const std::string inner = std::string(dir8.begin(), dir8.end()) + "/" + name;
    EXPECT_EQ(parse(write("outer.conf", "RequiredNumber=1\nInclude=" + inner + "\n")), SUCCEED);
    EXPECT_EQ(text_, "from the included file");
}

TEST_F(ConfigFileTest, IncludedFilesAreNeverOptional)
{
    const std::string missing = path_of("missing.conf");
    const std::string outer = write("outer.conf", "Include=" + missing + "\n");
    EXPECT_EXIT(parse(outer, 1), ExitedWithCode(1),
                console_message("cannot open config file [" + missing + "]: " + errno_text(ENOENT)));
    // An empty Include tries to open an empty name.
    const std::string empty = write("empty.conf", "Include=\n");
    EXPECT_EXIT(parse(empty, 1), ExitedWithCode(1), HasSubstr("]: cannot open config file []: ["));
}

TEST_F(ConfigFileTest, ErrorsInIncludedFilesNameThatFile)
{
    const std::string inner = write("inner.conf", "\nBounded=1\n");
    const std::string outer = write("outer.conf", "Include=" + inner + "\n");
    EXPECT_EXIT(parse(outer), ExitedWithCode(1),
                console_message("wrong value of [Bounded] in config file [" + inner + "], line 2"));
}

TEST_F(ConfigFileTest, SelfIncludeIsCutAtTheDepthLimit)
{
    const std::string path = path_of("self.conf");
    write("self.conf", "List=before\nInclude=" + path + "\nList=after\n");
    ::testing::internal::CaptureStderr();
    const int result = parse(path);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, FAIL);
    // Ten nested copies, each read up to its Include line; nothing after it in any copy.
    EXPECT_EQ(list_, std::vector<std::string>(CFG_MAX_INCLUDE_DEPTH, "before"));
    const std::string message = "]: Recursion detected! Skipped processing of '" + path + "'.\n";
    EXPECT_THAT(err, HasSubstr(message));
    EXPECT_EQ(err.find(message), err.rfind(message));
}

TEST_F(ConfigFileTest, ChainOfTenFilesIsAllowed)
{
    std::string next;
    for (int i = CFG_MAX_INCLUDE_DEPTH; i >= 1; --i) {
        std::string content = "List=" + std::to_string(i) + "\n";
        if (!next.empty())
            content += "Include=" + next + "\n";
        next = write("chain" + std::to_string(i) + ".conf", content);
    }
    required_number_ = 1;
    EXPECT_EQ(parse(next), SUCCEED);
    EXPECT_EQ(list_.size(), static_cast<size_t>(CFG_MAX_INCLUDE_DEPTH));
}

TEST_F(ConfigFileTest, LongLinesAreReadInPieces)
{
    // A line longer than 2047 characters is read as several lines, each counted.
    const std::string long_line = "Text=" + std::string(3000, 'x') + "\n";
    const std::string path = write("long.conf", long_line);
    EXPECT_EXIT(parse(path), ExitedWithCode(1),
                console_message("invalid entry [" + std::string(3000 - 2042, 'x') +
                                "] (not following \"parameter=value\" notation) in config file [" + path +
                                "], line 2"));

    // A line of exactly 2047 characters is one line: its line end is not a line of its own.
    const std::string exact = "Text=" + std::string(CFG_LINE_BUFFER_SIZE - 1 - 5, 'y') + "\n";
    const std::string path2 = write("exact.conf", exact + "RequiredNumber=1\nBounded=1\n");
    EXPECT_EXIT(parse(path2), ExitedWithCode(1),
                console_message("wrong value of [Bounded] in config file [" + path2 + "], line 3"));
    required_number_ = 1;
    EXPECT_EQ(parse(write("exact2.conf", exact)), SUCCEED);
    EXPECT_EQ(text_->size(), CFG_LINE_BUFFER_SIZE - 1 - 5);
}

// The error for a path the parser cannot read: a directory is refused as one on every
// system, anything else by the error of the C library's open.
int open_error(const std::string& path)
{
    if (fs::is_directory(path))
        return EISDIR;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return errno;
    std::fclose(file);
    return 0;
}

TEST_F(ConfigFileTest, PathsThatAreNoReadableFile)
{
    const std::string regular = write("file.conf", "RequiredNumber=1\n");
    fs::create_directories(dir_ / "folder.conf");
    const std::string cases[] = {
        dir_.string(),
        path_of("folder.conf"),
        regular + "/x",
    };
    for (const std::string& path : cases) {
        const std::string message = "cannot open config file [" + path + "]: " + errno_text(open_error(path));
        EXPECT_EXIT(parse(path), ExitedWithCode(1), console_message(message)) << path;
        // The same file given by an Include line; an included file is never optional.
        const std::string outer = write("outer.conf", "RequiredNumber=1\nInclude=" + path + "\n");
        EXPECT_EXIT(parse(outer, 1), ExitedWithCode(1), console_message(message)) << path;

        // An optional top-level file that cannot be read is skipped, without the mandatory check.
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(parse(path, 1), SUCCEED) << path;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << path;
    }
}

TEST_F(ConfigFileTest, BinaryGarbage)
{
    using namespace std::string_literals;
    // Contents that parse: a NUL byte ends the text of its line, other bytes are kept as they are.
    const struct {
        std::string content;
        std::optional<std::string> text;
        std::vector<std::string> list;
    } good[] = {
        {"Text=ab\0cd\nList=x"s, "ab", {"x"}},
        {"\0\0\0\nList=\0\n\0Text=hidden\n"s, std::nullopt, {""}},
        {"List=\xff\x80\xfe\nText=\x01\x7f\xc3\n"s, "\x01\x7f\xc3", {"\xff\x80\xfe"}},
        {"\r\r\n\r\nText=last\r"s, "last", {}},
        {"# no final newline\nList=a=b"s, std::nullopt, {"a=b"}},
        {""s, std::nullopt, {}},
    };
    for (const auto& c : good) {
        text_.reset();
        list_.clear();
        required_number_ = 1;
        EXPECT_EQ(parse(write("good.conf", c.content)), SUCCEED);
        EXPECT_EQ(text_, c.text);
        EXPECT_EQ(list_, c.list);
    }

    // Contents that end the process, by the message of their first bad line.
    const std::string path = path_of("bad.conf");
    const struct {
        std::string content;
        std::string message;
    } bad[] = {
        {"\xff\xfe=\xff\n"s, "unknown parameter [\xff\xfe] in config file [" + path + "], line 1"},
        {"Text=x\n\xff\xff\xff"s,
         "invalid entry [\xff\xff\xff] (not following \"parameter=value\" notation) in config file [" + path +
             "], line 2"},
        {"List=\0\nab\0=c\n"s,
         "invalid entry [ab] (not following \"parameter=value\" notation) in config file [" + path + "], line 2"},
        {"Number=\xff\n"s, "wrong value of [Number] in config file [" + path + "], line 1"},
        // What follows the NUL byte is not seen, so the value is empty.
        {"Number=1\nNumber=\x00"s "5\n"s, "wrong value of [Number] in config file [" + path + "], line 2"},
    };
    for (const auto& c : bad) {
        write("bad.conf", c.content);
        EXPECT_EXIT(parse(path), ExitedWithCode(1), console_message(c.message)) << c.message;
    }
    // Leniently an unknown name of any bytes is ignored.
    required_number_ = 1;
    EXPECT_EQ(parse(write("bad.conf", "\xff\xfe=\xff\n"s), 0, 0), SUCCEED);
}

} // namespace
