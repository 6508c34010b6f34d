/*
 * Checks volume size and file system discovery at two levels. Fixed inputs go straight to the
 * helpers that compute a value or build the JSON, so exact results can be asserted. The handlers
 * then run against the real machine, where only relations hold: accepted spellings of the current
 * folder must report the same total, and the discovery text must open as expected.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vlkcommon/result_codes.h"
#include "vlkhandlers/fs/fs_items.h"

namespace {

// At most one of the two optionals is set, and it also selects the result type to expect. With
// both empty the mode must be refused.
struct mode_case {
    const char* mode;
    std::optional<uint64_t> ui64;
    std::optional<double> dbl;
};

TEST(FsSize, ModesOfAVolume)
{
    // 1000 in total with 250 free gives 750 used, and 250 / 1000 makes 25 percent free and 75
    // percent used.
    const fs_space_t space{1000, 250};
    const std::vector<mode_case> cases = {
        {"", 1000, std::nullopt},      {"total", 1000, std::nullopt}, {"free", 250, std::nullopt},
        {"used", 750, std::nullopt},   {"pfree", std::nullopt, 25.0}, {"pused", std::nullopt, 75.0},
        {"Free", std::nullopt, std::nullopt}, {"avail", std::nullopt, std::nullopt},
    };
    for (const mode_case& c : cases) {
        item_result_t result;
        const int rc = fs_size_value(c.mode, space, &result);
        if (!c.ui64 && !c.dbl) {
            EXPECT_EQ(rc, HANDLER_FAIL) << c.mode;
            continue;
        }
        ASSERT_EQ(rc, HANDLER_OK) << c.mode;
        if (c.ui64) {
            EXPECT_EQ(result.type, RESULT_HAS_UI64) << c.mode;
            EXPECT_EQ(result.ui64, *c.ui64) << c.mode;
        } else {
            EXPECT_EQ(result.type, RESULT_HAS_DBL) << c.mode;
            EXPECT_DOUBLE_EQ(result.dbl, *c.dbl) << c.mode;
        }
    }
}

// /proc and similar file systems have no blocks at all: their percentages would be nan.
TEST(FsSize, PercentagesOfAVolumeOfNoSizeFail)
{
    const fs_space_t empty{0, 0};
    item_result_t result;
    EXPECT_EQ(fs_size_value("pfree", empty, &result), HANDLER_FAIL);
    EXPECT_EQ(fs_size_value("pused", empty, &result), HANDLER_FAIL);
    // The plain total involves no division, so zero is a valid answer here.
    ASSERT_EQ(fs_size_value("total", empty, &result), HANDLER_OK);
    EXPECT_EQ(result.ui64, 0u);
}

// "./././..." names the current folder at any length, so the limits are those of the parameter.
TEST(FsSize, ParameterRules)
{
    // The path grows two characters at a time from one, so only odd lengths are reached exactly;
    // the assertion below guards that for the limit used.
    auto path_of = [](size_t length) {
        std::string path = ".";
        while (path.size() + 2 <= length)
            path += "/.";
        return path;
    };
    ASSERT_EQ(path_of(FS_PATH_PARAM_SIZE - 1).size(), FS_PATH_PARAM_SIZE - 1);
    item_result_t total;
    ASSERT_EQ(vfs_fs_size_handler("k", ".,total", 0, &total), HANDLER_OK);
    // A zero total would make the equality checks in the loop prove little.
    ASSERT_GT(total.ui64, 0u);

    const std::string long_mode(FS_MODE_PARAM_SIZE, 'x');      // too long: counts as missing
    // One character under the limit even after the space in "., ", so its refusal also shows that
    // the leading space is not counted.
    const std::string unknown_mode(FS_MODE_PARAM_SIZE - 1, 'x');  // fits, so it is a mode
    const struct {
        std::string params;
        bool ok;
    } cases[] = {
        {".", true},
        {".,", true},
        {"\".\",total", true},
        {path_of(FS_PATH_PARAM_SIZE - 1) + ",total", true},
        {"./.,total", true},
        {"., " + long_mode, true},
        {"., " + unknown_mode, false},
        {path_of(FS_PATH_PARAM_SIZE - 1) + "/,total", false},  // 260 characters
        {".,total,x", false},
        {"./no such folder,total", false},
        {".,Total", false},
    };
    for (const auto& c : cases) {
        item_result_t result;
        const int rc = vfs_fs_size_handler("k", c.params.c_str(), 0, &result);
        EXPECT_EQ(rc, c.ok ? HANDLER_OK : HANDLER_FAIL) << c.params;
        if (c.ok && rc == HANDLER_OK) {
            // The total is compared because, unlike free space, it stays put while other programs
            // write.
            EXPECT_EQ(result.ui64, total.ui64) << c.params;
        }
    }
}

TEST(FsDiscovery, DocumentLayout)
{
    const std::vector<fs_entry_t> list = {
        {"C:\\", "NTFS"},
        {"d:\\", std::nullopt},  // only upper-case drive letters lose their backslash
        {"E:\\x", "FAT32"},
        {"/mnt/a \"b\"", "ext4"},
    };
    // A missing type becomes UNKNOWN, and slashes, quotes and backslashes are escaped. "E:\x"
    // keeps its backslash because more text follows it.
    EXPECT_EQ(fs_discovery_json(list),
              "{\n\t\"data\":[\n\t\t{\n\t\t\t\"{#FSNAME}\":\"C:\",\n\t\t\t\"{#FSTYPE}\":\"NTFS\"},"
              "\n\t\t{\n\t\t\t\"{#FSNAME}\":\"d:\\\\\",\n\t\t\t\"{#FSTYPE}\":\"UNKNOWN\"},"
              "\n\t\t{\n\t\t\t\"{#FSNAME}\":\"E:\\\\x\",\n\t\t\t\"{#FSTYPE}\":\"FAT32\"},"
              "\n\t\t{\n\t\t\t\"{#FSNAME}\":\"\\/mnt\\/a \\\"b\\\"\",\n\t\t\t\"{#FSTYPE}\":\"ext4\"}]}");
    EXPECT_EQ(fs_discovery_json({}), "{\n\t\"data\":[]}");
}

TEST(FsDiscovery, HandlerListsTheSystemsFileSystems)
{
    item_result_t result;
    ASSERT_EQ(vfs_fs_discovery_handler("vfs.fs.discovery", "", 0, &result), HANDLER_OK);
    EXPECT_EQ(result.type, RESULT_HAS_STR);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // that also requires at least one entry.
    EXPECT_EQ(result.str.rfind("{\n\t\"data\":[\n\t\t{\n\t\t\t\"{#FSNAME}\":", 0), 0u) << result.str;
}

} // namespace
