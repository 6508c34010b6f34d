/*
 * Drives the command-line parser over whole argument lists and compares what it returned, printed
 * and moved. A helper builds an argv with a program name in front, calls the parser with one state
 * object until OPTION_END, and turns the outcome into strings that fit a table row. The state
 * carries the position from call to call, and its index marks where the operands begin once the
 * scan has ended. A table covers the agent's options; two separate tests look at the reordering of
 * argv, and at exact names and rows with a flag pointer.
 */
#include "vlkcommon/option_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A colon after a letter means that the option takes an argument, here c and t. This has to agree
// with the argument column of the long table, since both forms are expected to behave alike.
constexpr const char* AGENT_SHORT = "c:hVpt:idsxm";
// The last column is what the parser returns, so "--config" and "-c" give the same event. The row
// with an empty name ends the table; a null name ends the other table in this suite, so both marks
// must work.
const long_option_t AGENT_LONG[] = {
    {"config", OPTION_REQUIRED_ARGUMENT, nullptr, 'c'}, {"help", OPTION_NO_ARGUMENT, nullptr, 'h'},
    {"version", OPTION_NO_ARGUMENT, nullptr, 'V'},      {"print", OPTION_NO_ARGUMENT, nullptr, 'p'},
    {"test", OPTION_REQUIRED_ARGUMENT, nullptr, 't'},   {"install", OPTION_NO_ARGUMENT, nullptr, 'i'},
    {"uninstall", OPTION_NO_ARGUMENT, nullptr, 'd'},    {"start", OPTION_NO_ARGUMENT, nullptr, 's'},
    {"stop", OPTION_NO_ARGUMENT, nullptr, 'x'},         {"multiple-agents", OPTION_NO_ARGUMENT, nullptr, 'm'},
    {"", 0, nullptr, 0},
};

struct scan_t {
    std::string events;    // "p c=FILE ?" ...
    std::string operands;  // argv[index..argc) after the end, blank-separated
    std::string errors;    // console messages without their "<program> [<tid>]: " prefix, one per line
    std::vector<std::string> reordered;  // argv[1..argc) after the scan
};

std::string without_prefixes(const std::string& text)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // The last line may lack its newline; it then runs to the end of the text.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        // A line without the "]: " mark is kept whole, so unexpected output still reaches the
        // comparison and isn't dropped.
        const std::size_t colon = line.find("]: ");
        out += (colon == std::string::npos ? line : line.substr(colon + 3)) + "\n";
        pos = end + 1;
    }
    return out;
}

scan_t scan(std::vector<std::string> args, const char* short_options = AGENT_SHORT,
            const long_option_t* long_options = AGENT_LONG)
{
    // Must come before the pointers are collected, because inserting moves the strings and would
    // leave earlier pointers dangling. The options start at index 1.
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // argv ends with a null pointer as in main; argc is taken from args and so doesn't count it.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    scan_t result;
    // A default-built state means the start of a scan. It lives outside the loop because it holds
    // the position, also inside a group such as "-pm".
    option_state_t state;
    testing::internal::CaptureStderr();
    // The limit turns a parser that never reports the end into a failed comparison instead of a
    // hanging test.
    for (int guard = 0; guard < 100; guard++) {
        const int ch = vlk_option_parse(argc, argv.data(), short_options, long_options, nullptr, &state);
        if (ch == OPTION_END)
            break;
        if (!result.events.empty())
            result.events += ' ';
        // Errors are returned as '?' and become events too, so a row can show that scanning went
        // on after them, as in "? x".
        result.events += static_cast<char>(ch);
        if (state.arg != nullptr) {
            result.events += '=';
            result.events += state.arg;
        }
    }
    result.errors = without_prefixes(testing::internal::GetCapturedStderr());
    // Read after the loop, since operands may still be moved until the parser reports the end.
    for (int i = state.index; i < argc; i++) {
        if (i > state.index)
            result.operands += ' ';
        result.operands += argv[i];
    }
    for (int i = 1; i < argc; i++)
        result.reordered.emplace_back(argv[i]);
    return result;
}

struct option_case_t {
    std::vector<std::string> args;
    std::string events;
    std::string operands;
    std::string errors;
};

class OptionParseTable : public testing::TestWithParam<option_case_t> {};

TEST_P(OptionParseTable, EventsOperandsAndMessages)
{
    const option_case_t& c = GetParam();
    const scan_t r = scan(c.args);
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(r.operands, c.operands);
    EXPECT_EQ(r.errors, c.errors);
}

// In a group, the first letter that takes an argument claims the rest: "-pcfile" is p, then c with
// "file". For long names '#' separates like '=', and an empty attached argument, as in
// "--config=", makes the parser take the next one. Names may be shortened while they stay unique:
// "--sta" can only be "start", whereas "--st" also fits "stop" and is ambiguous.
INSTANTIATE_TEST_SUITE_P(
    AgentOptions, OptionParseTable,
    testing::Values(
        // short options, grouping and arguments
        option_case_t{{"-p", "-m"}, "p m", "", ""}, option_case_t{{"-pm"}, "p m", "", ""},
        option_case_t{{"-cC:\\x.conf"}, "c=C:\\x.conf", "", ""},
        option_case_t{{"-c", "C:\\x.conf", "-p"}, "c=C:\\x.conf p", "", ""},
        option_case_t{{"-pcfile"}, "p c=file", "", ""}, option_case_t{{"-pc", "file"}, "p c=file", "", ""},
        option_case_t{{"-c", "-p"}, "c=-p", "", ""},  // the next argument is taken even if it looks like an option
        option_case_t{{"-ca", "-cb"}, "c=a c=b", "", ""},
        // long options and their argument forms
        option_case_t{{"--config=C:\\a.conf"}, "c=C:\\a.conf", "", ""},
        option_case_t{{"--config", "C:\\a.conf"}, "c=C:\\a.conf", "", ""},
        option_case_t{{"--config#C:\\a.conf"}, "c=C:\\a.conf", "", ""},
        option_case_t{{"--config=", "C:\\a.conf"}, "c=C:\\a.conf", "", ""},
        option_case_t{{"--conf=a=b"}, "c=a=b", "", ""}, option_case_t{{"--test", "agent.ping"}, "t=agent.ping", "", ""},
        option_case_t{{"--sta"}, "s", "", ""}, option_case_t{{"--stop"}, "x", "", ""},
        option_case_t{{"--m", "--h"}, "m h", "", ""},
        // errors: each is reported and scanning goes on
        option_case_t{{"-z", "-x"}, "? x", "", "illegal vlk_option -- z\n"},
        option_case_t{{"-pz"}, "p ?", "", "illegal vlk_option -- z\n"},
        option_case_t{{"-:"}, "?", "", "illegal vlk_option -- :\n"},
        option_case_t{{"-p", "-c"}, "p ?", "", "vlk_option requires an argument -- c\n"},
        option_case_t{{"-t"}, "?", "", "vlk_option requires an argument -- t\n"},
        option_case_t{{"--st", "-p"}, "? p", "", "vlk_option `--st' is ambiguous\n"},
        option_case_t{{"--s=1"}, "?", "", "vlk_option `--s=1' is ambiguous\n"},
        option_case_t{{"--nosuch"}, "?", "", "unrecognized vlk_option `--nosuch'\n"},
        option_case_t{{"--nosuch=1"}, "?", "", "unrecognized vlk_option `--nosuch=1'\n"},
        option_case_t{{"--pr=1"}, "?", "", "vlk_option `--print' doesn't allow an argument\n"},
        option_case_t{{"--print#"}, "?", "", "vlk_option `--print' doesn't allow an argument\n"},
        option_case_t{{"--config"}, "?", "", "vlk_option `--config' requires an argument\n"},
        option_case_t{{"--config="}, "?", "", "vlk_option `--config' requires an argument\n"},
        // operands and "--"
        option_case_t{{"foo", "-p"}, "p", "foo", ""},
        option_case_t{{"-", "-p"}, "p", "-", ""},
        option_case_t{{"a", "-t", "k", "b", "-i", "c"}, "t=k i", "a b c", ""},
        option_case_t{{"-p", "--", "-i", "x"}, "p", "-i x", ""},
        option_case_t{{"a", "--", "-z"}, "", "a -z", ""},
        option_case_t{{"--"}, "", "", ""}, option_case_t{{}, "", "", ""}));

TEST(OptionParse, OperandsAreMovedBehindTheOptions)
{
    // The scan passes over "a" and "b" and stops at "--". Both then stand behind "--" in their old
    // order, ahead of "-x" and "c", which were never scanned. That makes "-x" an operand here,
    // although it is an option elsewhere.
    const scan_t r = scan({"a", "-c", "f", "b", "-pm", "--", "-x", "c"});
    EXPECT_EQ(r.events, "c=f p m");
    const std::vector<std::string> expected{"-c", "f", "-pm", "--", "a", "b", "-x", "c"};
    EXPECT_EQ(r.reordered, expected);
    EXPECT_EQ(r.operands, "a b -x c");
}

TEST(OptionParse, ExactLongNameWinsOverLongerNames)
{
    int flag = 0;
    const long_option_t table[] = {
        {"stat", OPTION_NO_ARGUMENT, nullptr, 'a'},
        {"status", OPTION_NO_ARGUMENT, nullptr, 'b'},
        {"verbose", OPTION_NO_ARGUMENT, &flag, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    // "--stat" is a full name and also the start of "status"; the full name decides, so it isn't
    // ambiguous. "--statu" fits just "status" and gives b.
    EXPECT_EQ(scan({"--stat", "--statu"}, "", table).events, "a b");
    EXPECT_EQ(scan({"--sta"}, "", table).errors, "vlk_option `--sta' is ambiguous\n");

    // A row with a flag stores its value there and reports 0; the row index is returned.
    std::string arg0 = "prog", arg1 = "--verb";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    // A new argv needs a new state. The -1 in the row index can't be a real row, so the 2 below
    // must come from the parser, which found "verbose" through the shortened "--verb".
    option_state_t state;
    int index = -1;
    EXPECT_EQ(vlk_option_parse(2, argv, "", table, &index, &state), 0);
    EXPECT_EQ(flag, 'v');
    EXPECT_EQ(index, 2);
    EXPECT_EQ(vlk_option_parse(2, argv, "", table, &index, &state), OPTION_END);
}

}  // namespace
