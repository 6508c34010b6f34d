/*
 * Checks the alias list, which maps a name to an item key. add_alias() fills one list shared by
 * the whole process, alias_get_target() and alias_resolve() read it, and the fixture empties it
 * after each test so that names can be used again.
 */
#include <gtest/gtest.h>

#include <string>

#include "vlkcommon/alias.h"
#include "vlkcommon/result_codes.h"

namespace {

class Alias : public ::testing::Test {
protected:
    void TearDown() override { alias_list_free(); }
};

// exit(-1) is status 255 on POSIX and exit code -1 on Windows.
bool exited_with_minus_one(int status)
{
    return ::testing::ExitedWithCode(255)(status) || ::testing::ExitedWithCode(-1)(status);
}

TEST_F(Alias, LookupIsExactAndNotRecursive)
{
    EXPECT_EQ(SUCCEED, add_alias("ping", "agent.ping"));
    EXPECT_EQ(SUCCEED, add_alias("hop", "ping"));
    EXPECT_EQ(SUCCEED, add_alias("free.c", "vfs.fs.size[c:,free]"));

    const struct {
        const char* key;
        const char* target; // null: no alias
    } cases[] = {
        {"ping", "agent.ping"}, {"hop", "ping"},  {"free.c", "vfs.fs.size[c:,free]"},
        {"ping[]", nullptr},    {"Ping", nullptr}, {"pin", nullptr}, {"", nullptr},
    };
    for (const auto& c : cases) {
        const char* target = alias_get_target(c.key);
        if (c.target == nullptr) {
            EXPECT_EQ(nullptr, target) << c.key;
        } else {
            ASSERT_NE(nullptr, target) << c.key;
            EXPECT_STREQ(c.target, target) << c.key;
        }
        // Without an alias the key itself is copied out, so every case has a text to compare.
        char out[64];
        alias_resolve(c.key, out, sizeof(out));
        EXPECT_STREQ(c.target != nullptr ? c.target : c.key, out) << c.key;
    }

    // Seven characters and the terminator fit in 8 bytes, so the target is cut after "vfs.fs." and
    // still terminated.
    char small[8];
    alias_resolve("free.c", small, sizeof(small));
    EXPECT_STREQ("vfs.fs.", small);

    alias_list_free();
    EXPECT_EQ(nullptr, alias_get_target("ping"));
}

TEST_F(Alias, LongNamesAreCut)
{
    std::string name(130, 'n');
    add_alias(name.c_str(), "agent.ping");
    // The name is cut when it is stored but not when it is looked up, so the full 130 characters
    // find nothing.
    EXPECT_EQ(nullptr, alias_get_target(name.c_str()));
    ASSERT_NE(nullptr, alias_get_target(name.substr(0, ALIAS_NAME_MAX).c_str()));
    EXPECT_EQ(nullptr, alias_get_target(name.substr(0, ALIAS_NAME_MAX - 1).c_str()));

    // The target has no length limit.
    std::string key = "k[" + std::string(5000, 'p') + "]";
    add_alias("long.target", key.c_str());
    EXPECT_EQ(key, alias_get_target("long.target"));
}

TEST_F(Alias, DuplicateNameIsFatal)
{
    add_alias("dup", "agent.ping");
    // EXPECT_EXIT runs the statement in a child process, so the exit leaves this process and its
    // list as they were.
    EXPECT_EXIT(add_alias("dup", "agent.version"), exited_with_minus_one,
                "failed to add Alias \"dup\": duplicate name");
    // Names that are equal once cut are the same name.
    std::string a = std::string(ALIAS_NAME_MAX, 'x') + "a";
    std::string b = std::string(ALIAS_NAME_MAX, 'x') + "b";
    add_alias(a.c_str(), "agent.ping");
    EXPECT_EXIT(add_alias(b.c_str(), "agent.ping"), exited_with_minus_one, "duplicate name");
}

} // namespace
