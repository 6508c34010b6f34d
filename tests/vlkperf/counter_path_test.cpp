/*
 * Checks that counter paths are split into their parts and put together again. Accepted paths go
 * through parse_counter_path, the parts are compared, and the same parts go to build_counter_path,
 * so one case tests both directions. Malformed paths have to give PDH_CSTATUS_BAD_COUNTERNAME, and
 * the last test gives the builder incomplete parts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vlkperf/perf_access.h"

namespace {

using opt = std::optional<std::u16string>;

struct parse_case {
    const char16_t* path;
    // An empty optional means the part has to be absent, which is not the same as an empty string.
    opt machine;
    opt object;
    opt parent;
    opt instance;
    // 0 stands both for a path without "#n" and for an explicit "#0".
    uint32_t index;
    opt counter;
    // The path as our builder writes it back from the parts.
    const char16_t* rebuilt;
};

TEST(CounterPath, ParsesTheFormsTheAgentAccepts)
{
    // For example "svchost/3#2" splits at the slash into parent "svchost" and instance "3", and
    // the digits after "#" give index 2. The machine part keeps its two leading backslashes. A
    // null last field means that the rebuilt path equals the input.
    const parse_case cases[] = {
        {u"\\System\\Processor Queue Length", {}, u"System", {}, {}, 0, u"Processor Queue Length", nullptr},
        {u"\\Processor(_Total)\\% Processor Time", {}, u"Processor", {}, u"_Total", 0, u"% Processor Time", nullptr},
        {u"\\Thread(svchost/3#2)\\% User Time", {}, u"Thread", u"svchost", u"3", 2, u"% User Time", nullptr},
        {u"\\\\HOST\\Memory\\Available Bytes", u"\\\\HOST", u"Memory", {}, {}, 0, u"Available Bytes", nullptr},
        {u"\\\\HOST\\Processor(0)\\6", u"\\\\HOST", u"Processor", {}, u"0", 0, u"6", nullptr},
        {u"\\2\\674", {}, u"2", {}, {}, 0, u"674", nullptr},
        // Instance names may hold parentheses, counter names slashes and parentheses.
        {u"\\Process(app (x86))\\IO Read Bytes/sec", {}, u"Process", {}, u"app (x86)", 0, u"IO Read Bytes/sec", nullptr},
        {u"\\Disk(C:)\\Free (MB)", {}, u"Disk", {}, u"C:", 0, u"Free (MB)", nullptr},
        // A "#" without digits belongs to the name; index 0 is not written back.
        {u"\\Process(a#b)\\Threads", {}, u"Process", {}, u"a#b", 0, u"Threads", nullptr},
        {u"\\Process(app#0)\\Threads", {}, u"Process", {}, u"app", 0, u"Threads", u"\\Process(app)\\Threads"},
        {u"\\Processor(*)\\% Idle Time", {}, u"Processor", {}, u"*", 0, u"% Idle Time", nullptr},
    };
    for (const parse_case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        pdh_counter_path_elements_t e;
        ASSERT_EQ(PDH_CSTATUS_VALID_DATA, parse_counter_path(c.path, &e));
        EXPECT_EQ(c.machine, e.machine_name);
        EXPECT_EQ(c.object, e.object_name);
        EXPECT_EQ(c.parent, e.parent_instance);
        EXPECT_EQ(c.instance, e.instance_name);
        EXPECT_EQ(c.index, e.instance_index);
        EXPECT_EQ(c.counter, e.counter_name);

        std::u16string rebuilt;
        ASSERT_EQ(PDH_CSTATUS_VALID_DATA, build_counter_path(&e, &rebuilt));
        EXPECT_EQ(std::u16string(c.rebuilt != nullptr ? c.rebuilt : c.path), rebuilt);
    }
}

TEST(CounterPath, RefusesMalformedPaths)
{
    // Two leading backslashes announce a machine, so \\System\Threads has an object but no
    // counter. An empty name is refused in any position tested here: counter, instance, parent, or
    // the instance before "#1". Text between the closing parenthesis and the next backslash is
    // refused as well.
    const char16_t* bad[] = {
        u"", u"System\\Threads", u"\\System", u"\\System\\", u"\\\\System\\Threads", u"\\\\\\System\\Threads",
        u"\\\\HOST", u"\\(x)\\Threads", u"\\\\Processor(0\\% Processor Time", u"\\Processor()\\x",
        u"\\Processor(0)x\\y", u"\\Processor(0)\\", u"\\Thread(/3)\\x", u"\\Thread(p/#1)\\x",
        u"\\System\\Threads\\More", u"\\Processor(0)",
    };
    for (const char16_t* path : bad) {
        SCOPED_TRACE(std::string(path, path + std::char_traits<char16_t>::length(path)));
        pdh_counter_path_elements_t e;
        EXPECT_EQ(PDH_CSTATUS_BAD_COUNTERNAME, parse_counter_path(path, &e));
    }
    // The null path has to be refused before anything is written to the null output.
    EXPECT_EQ(PDH_CSTATUS_BAD_COUNTERNAME, parse_counter_path(nullptr, nullptr));
}

TEST(CounterPath, BuildNeedsObjectAndCounter)
{
    pdh_counter_path_elements_t e;
    std::u16string path = u"kept";
    e.object_name = u"System";
    EXPECT_EQ(PDH_INVALID_ARGUMENT, build_counter_path(&e, &path));
    // An empty counter name is refused like an unset one, and the output keeps its old text both
    // times.
    e.counter_name = u"";
    EXPECT_EQ(PDH_INVALID_ARGUMENT, build_counter_path(&e, &path));
    EXPECT_EQ(u"kept", path);

    // A parent without an instance has nowhere to go; a machine gets its "\\".
    e.counter_name = u"Threads";
    e.parent_instance = u"p";
    e.machine_name = u"HOST";
    // The parent "p" is dropped without an error, and "HOST" is accepted without the backslashes
    // that parsing would have left on it.
    ASSERT_EQ(PDH_CSTATUS_VALID_DATA, build_counter_path(&e, &path));
    EXPECT_EQ(u"\\\\HOST\\System\\Threads", path);
}

}  // namespace
