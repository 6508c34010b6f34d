#include "velkor_agent/service_shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vlklog/log.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// What the fake status report and pause saw, with the running flag at that moment.
struct control_trace_t {
    std::vector<service_status_t> reports;
    std::vector<int> running_at_report;
    std::vector<unsigned> pauses;
    // Stays -1 when no pause was recorded, so a missing pause cannot pass for one made with the
    // flag cleared to 0.
    int running_at_pause = -1;
};

control_trace_t trace;
std::atomic<int> running_flag{1};

// The report is stored together with the flag's value at that moment, so index i in both vectors
// describes the same call.
void record_report(const service_status_t& status)
{
    trace.reports.push_back(status);
    trace.running_at_report.push_back(running_flag.load());
}

// Stands for the agent's request_agent_stop.
void record_stop()
{
    running_flag.store(0);
}

void record_pause(unsigned ms)
{
    trace.pauses.push_back(ms);
    trace.running_at_pause = running_flag.load();
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes just the state and the wait hint, since the other five fields must hold the same values in
// each status checked here.
void expect_status(const service_status_t& s, unsigned long state, unsigned long wait_hint)
{
    EXPECT_EQ(s.current_state, state);
    EXPECT_EQ(s.wait_hint, wait_hint);
    EXPECT_EQ(s.service_type, 0x10u);
    EXPECT_EQ(s.controls_accepted, 5u);
    EXPECT_EQ(s.win32_exit_code, 0u);
    EXPECT_EQ(s.service_exit_code, 0u);
    EXPECT_EQ(s.check_point, 0u);
}

class ServiceControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The trace and the flag are globals that outlive the fixture object, so a test would
        // otherwise start with what an earlier one left in them.
        trace = {};
        running_flag = 1;
        log_path = fs::temp_directory_path() / ("service_shell_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".log");
        // A file left by an earlier run under the same name is removed first, because the tests
        // search the whole log and old lines could satisfy them.
        fs::remove(log_path);
        vlk_log_reset();
        ASSERT_EQ(0, vlk_log_open(LOG_TARGET_FILE, LOGLVL_WARNING, log_path.string().c_str()));
    }
    void TearDown() override
    {
        vlk_log_reset();
        fs::remove(log_path);
    }
    fs::path log_path;
};

}  // namespace

TEST(ServiceStart, ReportsStartPendingThenRunning)
{
    // The order counts: index 0 is the pending status with a 2000 hint, index 1 the running one
    // with no hint.
    const auto statuses = service_start_statuses();
    expect_status(statuses[0], SVC_START_PENDING, 2000);
    expect_status(statuses[1], SVC_RUNNING, 0);
}

TEST_F(ServiceControl, StopAndShutdownReportPendingClearTheFlagAndReturnStopped)
{
    for (unsigned long control : {SVC_CONTROL_STOP, SVC_CONTROL_SHUTDOWN}) {
        SCOPED_TRACE(control);
        // Both controls run in one test, so the trace is emptied for each; otherwise the second
        // pass would find two reports and fail the size check.
        trace = {};
        running_flag = 1;
        // The stopped status comes back as the return value and is not among the reports, which is
        // why exactly one report is expected below.
        const service_status_t last = handle_service_control(control, record_stop, record_report, record_pause);

        ASSERT_EQ(trace.reports.size(), 1u);
        expect_status(trace.reports[0], SVC_STOP_PENDING, 4000);
        // Stop-pending goes out while the agent still runs; the flag is clear before the wait.
        EXPECT_EQ(trace.running_at_report[0], 1);
        EXPECT_EQ(trace.pauses, std::vector<unsigned>{1000});
        EXPECT_EQ(trace.running_at_pause, 0);
        expect_status(last, SVC_STOPPED, 0);
        EXPECT_EQ(running_flag.load(), 0);
    }
    const std::string log = read_file(log_path);
    const std::string stopped = std::string("Velkor Agent stopped. Velkor ") + "1.0.0 (revision 1).";
    EXPECT_THAT(log, HasSubstr("Velkor Agent shutdown requested\n"));
    EXPECT_THAT(log, HasSubstr(stopped + "\n"));
    // Shutdown requested is written before stopped, once per control.
    EXPECT_LT(log.find("shutdown requested"), log.find("stopped. Velkor"));
    // The log holds the lines of both passes. The search starts at the first stopped line, written
    // by the stop control, so a hit can come only from the shutdown control's pass.
    EXPECT_NE(log.find("shutdown requested", log.find("stopped. Velkor")), std::string::npos);
}

TEST_F(ServiceControl, OtherControlsAreAnsweredRunningAndChangeNothing)
{
    // Interrogate, pause, continue, a parameter change and an unknown code.
    for (unsigned long control : {4ul, 2ul, 3ul, 6ul, 0ul, 200ul}) {
        SCOPED_TRACE(control);
        // The same recorders are passed as for a stop, so a wrong call to any of them would show
        // up in the trace or in the flag after the loop.
        expect_status(handle_service_control(control, record_stop, record_report, record_pause), SVC_RUNNING, 0);
    }
    EXPECT_TRUE(trace.reports.empty());
    EXPECT_TRUE(trace.pauses.empty());
    EXPECT_EQ(running_flag.load(), 1);
    EXPECT_THAT(read_file(log_path), ::testing::Not(HasSubstr("shutdown requested")));
}

// A null config yields the quoted program alone: the last case sets multiple to true, and the flag
// is still left out.
TEST(ServiceCommandLine, QuotesBothPathsAndPlacesTheMultipleAgentsFlag)
{
    const std::u16string config = u"C:\\agent\\agent.conf";
    const std::u16string spaced = u"C:\\Program Files\\my agent\\agent.conf";
    struct {
        std::u16string program;
        const std::u16string* config;
        bool multiple;
        std::u16string expected;
    } cases[] = {
        {u"C:\\agent\\velkor_agentd.exe", &config, false,
         u"\"C:\\agent\\velkor_agentd.exe\" --config \"C:\\agent\\agent.conf\""},
        {u"C:\\agent\\velkor_agentd.exe", &config, true,
         u"\"C:\\agent\\velkor_agentd.exe\" --multiple-agents --config \"C:\\agent\\agent.conf\""},
        // A blank in a folder must stay inside the quotes, or Windows would try C:\Program.exe.
        {u"C:\\Program Files\\my agent\\velkor_agentd.exe", &spaced, false,
         u"\"C:\\Program Files\\my agent\\velkor_agentd.exe\" --config \"C:\\Program Files\\my agent\\agent.conf\""},
        {u"C:\\agent\\velkor_agentd.exe", nullptr, true, u"\"C:\\agent\\velkor_agentd.exe\""},
    };
    for (const auto& c : cases) {
        const auto line = make_service_command_line(c.program, c.config, c.multiple);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, c.expected);
    }
}

TEST(ServiceCommandLine, RefusesALineThatDoesNotFitItsBuffer)
{
    // 519 units fit with the terminator; 520 do not.
    const std::u16string program = u"C:\\a.exe";  // quoted: 10 units
    // Leaves 497 letters, so that 10 units of quoted program, 12 of option text and 497 of path
    // make exactly 519.
    const std::u16string prefix_len_config(519 - 10 - 12, u'c');  // " --config \"" + "\"" is 12
    EXPECT_EQ(make_service_command_line(program, &prefix_len_config, false)->size(), 519u);
    const std::u16string one_more = prefix_len_config + u"c";
    EXPECT_FALSE(make_service_command_line(program, &one_more, false).has_value());
    // The flag's 18 units count too.
    EXPECT_FALSE(make_service_command_line(program, &prefix_len_config, true).has_value());
}

TEST(ServiceCommandLine, ExeSuffixIsAddedOnlyWhenAbsent)
{
    const struct {
        std::u16string in, out;
    } cases[] = {
        {u"C:\\agent\\velkor_agentd", u"C:\\agent\\velkor_agentd.exe"},
        {u"C:\\agent\\velkor_agentd.exe", u"C:\\agent\\velkor_agentd.exe"},
        // Anywhere in the path counts, and the test is case-sensitive.
        {u"C:\\tools.exe.d\\velkor_agentd", u"C:\\tools.exe.d\\velkor_agentd"},
        {u"C:\\agent\\VELKOR_AGENTD.EXE", u"C:\\agent\\VELKOR_AGENTD.EXE.exe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(complete_exe_suffix(c.in), c.out);
}

TEST(EventSource, KeyIsBelowTheSystemLog)
{
    EXPECT_EQ(*event_source_key("Velkor Agent"), u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Velkor Agent");
    EXPECT_EQ(*event_source_key("Velkor Agent [web01]"),
              u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Velkor Agent [web01]");
    // The fixed part of the key takes 50 units, so a name of 210 makes 260 without a terminator;
    // such a key is refused, not shortened.
    EXPECT_FALSE(event_source_key(std::string(210, 'n').c_str()).has_value());
}

TEST(ServiceFailureActions, RestartTwiceAfterAMinuteThenNothingResetAfterADay)
{
    const service_failure_actions_t failure = agent_failure_actions();
    EXPECT_EQ(failure.reset_period_s, 86400u);
    ASSERT_EQ(failure.actions.size(), 3u);
    const unsigned long expected[3][2] = {{SVC_ACTION_RESTART, 60000}, {SVC_ACTION_RESTART, 60000}, {SVC_ACTION_NONE, 0}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(failure.actions[i].type, expected[i][0]) << "failure " << i + 1;
        EXPECT_EQ(failure.actions[i].delay_ms, expected[i][1]) << "failure " << i + 1;
    }
    // Windows numbers the types so: SC_ACTION_NONE 0, SC_ACTION_RESTART 1.
    EXPECT_EQ(SVC_ACTION_NONE, 0u);
    EXPECT_EQ(SVC_ACTION_RESTART, 1u);
}
