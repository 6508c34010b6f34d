#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/item_context_edit.h"
#include "vlkcommon/result_codes.h"
#include "vlklog/log.h"
#include "vlkitems/evaluate.h"
#include "vlkitems/item_context.h"
#include "vlkitems/item_key.h"
#include "vlkitems/registry.h"
#include "vlkhandlers/item_tables.h"
#include "vlkhandlers/commands/user_parameter.h"

namespace {

// The engine's warnings reach the log, as in the agent.
void log_item_warning(const char* text)
{
    vlk_log(LOGLVL_WARNING, "%s", text);
}

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The shells differ in what prints trailing blanks and what outlives a short time limit.
#ifdef _WIN32
constexpr const char* TRAILING_BLANKS_COMMAND = "echo a  b \t";
constexpr const char* SLOW_COMMAND = "ping -n 10 127.0.0.1";
#else
constexpr const char* TRAILING_BLANKS_COMMAND = "printf 'a  b \\t\\r\\n\\n'";
constexpr const char* SLOW_COMMAND = "sleep 10";
#endif

bool exited_minus_one(int status)
{
    return ExitedWithCode(255)(status) || ExitedWithCode(-1)(status);
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override
    {
        item_context_t context;
        context.warn = log_item_warning;
        set_item_context(context);
        registry_init();
    }
    void TearDown() override
    {
        registry_free();
        set_item_context({});
    }

    // evaluate_item's result for key, or "unsupported"; the value is written as "t|..." or
    // "u|..." so that a number cannot pass for a text.
    static std::string value_of(const char* key, unsigned flags = 0)
    {
        item_result_t r;
        std::string value = "unsupported";
        if (evaluate_item(key, flags, &r) == SUCCEED) {
            if ((r.type & RESULT_HAS_TEXT) != 0)
                value = "t|" + r.text;
            else if ((r.type & RESULT_HAS_UI64) != 0)
                value = "u|" + std::to_string(r.ui64);
            else
                value = "?";
        }
        result_free(&r);
        return value;
    }
};

TEST_F(Commands, RegistrationOfKeys)
{
    const struct {
        const char* key;
        int rc;
        const char* warning; // null: registered silently
    } cases[] = {
        {"my.key", SUCCEED, nullptr},
        {"my.params[*]", SUCCEED, nullptr},
        {"my.other[a]", FAIL, "failed to add UserParameter \"my.other[a]\": invalid key"},
        {"my.stars[**]", FAIL, "failed to add UserParameter \"my.stars[**]\": invalid key"},
        {"my.none[]", FAIL, "failed to add UserParameter \"my.none[]\": invalid key"},
        {"my key", FAIL, "failed to add UserParameter \"my key\": parsing error"},
        {"", FAIL, "failed to add UserParameter \"\": parsing error"},
        {"my.open[*", FAIL, "failed to add UserParameter \"my.open[*\": parsing error"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.rc, user_parameter_add(c.key, "echo 1")) << c.key;
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.warning != nullptr)
            EXPECT_THAT(err, HasSubstr(c.warning)) << c.key;
        else
            EXPECT_EQ("", err) << c.key;
    }

    // Appended after the built-in keys in configuration order, owning the command.
    const auto& entries = registry_entries();
    ASSERT_EQ(51u, entries.size());
    EXPECT_EQ("my.key", entries[49].key);
    EXPECT_EQ(0u, entries[49].flags);
    EXPECT_EQ("my.params", entries[50].key);
    EXPECT_EQ(ITEM_FLAG_PARAMS, entries[50].flags);
    EXPECT_EQ(user_parameter_handler, entries[50].handler);
    EXPECT_EQ("echo 1", entries[50].command);
    EXPECT_FALSE(entries[50].test_params.has_value());
}

TEST_F(Commands, DuplicateKeysStopTheAgent)
{
    EXPECT_EXIT(user_parameter_add("agent.ping", "echo 1"), exited_minus_one,
                HasSubstr("failed to add UserParameter \"agent.ping\": duplicate key"));
    ASSERT_EQ(SUCCEED, user_parameter_add("my.key[*]", "echo 1"));
    // The name decides, with or without brackets.
    EXPECT_EXIT(user_parameter_add("my.key", "echo 2"), exited_minus_one,
                HasSubstr("failed to add UserParameter \"my.key\": duplicate key"));
}

TEST_F(Commands, UserParameterValues)
{
    ASSERT_EQ(SUCCEED, user_parameter_add("up.plain", "echo 1"));
    ASSERT_EQ(SUCCEED, user_parameter_add("up.twice[*]", "echo $1 $1"));
    ASSERT_EQ(SUCCEED, user_parameter_add("up.empty", "exit 0"));
    ASSERT_EQ(SUCCEED, user_parameter_add("up.blanks", TRAILING_BLANKS_COMMAND));

    EXPECT_EQ("t|1", value_of("up.plain"));
    EXPECT_EQ("unsupported", value_of("up.plain[x]")); // no [*]
    EXPECT_EQ("t|abc abc", value_of("up.twice[abc]"));
    // Missing parameters are empty; cmd's bare echo reports its state, so only the kind counts.
    EXPECT_THAT(value_of("up.twice[]"), StartsWith("t|"));
    EXPECT_EQ("t|", value_of("up.empty"));
    // Only the trailing blanks go; those inside stay.
    EXPECT_EQ("t|a  b", value_of("up.blanks"));
}

TEST_F(Commands, CommandThatCannotFinishIsUnsupported)
{
    edit_item_context([&](item_context_t& ctx) { ctx.timeout = 1; });
    ASSERT_EQ(SUCCEED, user_parameter_add("up.slow", SLOW_COMMAND));
    item_result_t r;
    EXPECT_EQ(HANDLER_FAIL, run_command_to_result(SLOW_COMMAND, &r));
    EXPECT_EQ(RESULT_HAS_MSG, r.type);
    EXPECT_EQ("timeout while executing a shell script", r.msg);
    EXPECT_EQ("unsupported", value_of("up.slow"));
    result_free(&r);
}

TEST_F(Commands, ParameterCharactersReachingTheShell)
{
    ASSERT_EQ(SUCCEED, user_parameter_add("up.arg[*]", "echo $1"));
    std::string refused = SPECIAL_PARAM_CHARS;
    refused += "\n\r";
    for (char c : refused) {
        // Quoted so that the character is the parameter's value; a quote is escaped and a
        // backslash goes unquoted, for it would escape the closing quote.
        const std::string param = c == '\\' ? "\\" : c == '"' ? "\"\\\"\"" : std::string("\"") + c + "\"";
        for (int unsafe : {0, 1}) {
            edit_item_context([&](item_context_t& ctx) { ctx.unsafe_user_parameters = unsafe; });
            char out[64];
            char err[128] = "";
            const int rc = expand_user_params("echo $1", param.c_str(), out, sizeof(out), err, sizeof(err));
            if (unsafe == 0) {
                EXPECT_EQ(FAIL, rc) << static_cast<int>(c);
                // The message names the 22 characters, whichever one was found.
                EXPECT_STREQ("Special characters '\\'\"`*?[]{}~$!&;()<>|#@' are not allowed in the parameters", err);
            } else {
                EXPECT_EQ(SUCCEED, rc) << static_cast<int>(c);
                EXPECT_EQ(std::string("echo ") + c, out);
            }
        }
    }

    // The dispatcher refuses the request before any command runs and logs the reason.
    edit_item_context([&](item_context_t& ctx) { ctx.unsafe_user_parameters = 0; });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ("unsupported", value_of("up.arg[\"a\nb\"]"));
    EXPECT_EQ("unsupported", value_of("up.arg[C:\\]"));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("item [up.arg[C:\\]] error: Special characters '"));
    edit_item_context([&](item_context_t& ctx) { ctx.unsafe_user_parameters = 1; });
    // What the shell then makes of it differs, but the command runs.
    EXPECT_THAT(value_of("up.arg[\"a;b\"]"), StartsWith("t|a"));
}

TEST_F(Commands, SystemRunModesAndRefusals)
{
    edit_item_context([&](item_context_t& ctx) { ctx.enable_remote_commands = 1; });
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"system.run[echo test]", "t|test"},
        {"system.run[echo test,wait]", "t|test"},
        {"system.run[echo test,]", "t|test"},
        {"system.run[\"echo a,b\"]", "t|a,b"},
        {"system.run[echo test,nowait]", "u|1"},
        {"system.run[echo test,later]", "unsupported"},
        {"system.run[echo test,Wait]", "unsupported"},
        {"system.run[echo test,nowait,x]", "unsupported"},
        {"system.run[echo test,,]", "unsupported"},
        {"system.run[]", "unsupported"},
        {"system.run[,wait]", "unsupported"},
        {"system.run", "unsupported"},
        {"system.run[exit 0]", "unsupported"}, // empty output is no value here
        // A mode too long to read counts as empty: the command runs and waits.
        {"system.run[echo test,nowaitnow]", "t|test"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, value_of(c.key)) << c.key;
}

TEST_F(Commands, SystemRunNeedsRemoteCommandsUnlessLocal)
{
    for (int enabled : {0, 2}) {
        edit_item_context([&](item_context_t& ctx) { ctx.enable_remote_commands = enabled; });
        EXPECT_EQ("unsupported", value_of("system.run[echo test]")) << enabled;
        EXPECT_EQ("unsupported", value_of("system.run[echo test,nowait]")) << enabled;
        // The agent's own HostnameItem request.
        EXPECT_EQ("t|test", value_of("system.run[echo test]", PROC_FLAG_LOCAL)) << enabled;
    }
}

TEST_F(Commands, SystemRunLogsCommandsWhenAsked)
{
    edit_item_context([&](item_context_t& ctx) { ctx.enable_remote_commands = 1; });
    for (int log_commands : {0, 1}) {
        edit_item_context([&](item_context_t& ctx) { ctx.log_remote_commands = log_commands; });
        ::testing::internal::CaptureStderr();
        EXPECT_EQ("t|test", value_of("system.run[echo test]"));
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (log_commands == 1)
            EXPECT_THAT(err, HasSubstr("Executing command 'echo test'"));
        else
            EXPECT_THAT(err, Not(HasSubstr("Executing command")));
    }
}

} // namespace
