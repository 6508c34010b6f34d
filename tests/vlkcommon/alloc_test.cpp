/*
 * Checks the vlk_ allocation wrappers: zero sizes still give a block, a non-null old pointer
 * passed to a fresh allocation is reported, and running out of memory logs a message and exits
 * with -1. The two functions ahead of the tests are hooks that the sanitizer runtimes call at
 * start-up.
 */
#include "vlkcommon/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

// Let the sanitizer's allocator report failure as null, as the C library does, so the
// out-of-memory path can be reached.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

// exit(-1) arrives as 255 in a wait status and as 0xFFFFFFFF from a Windows process.
bool exited_with_minus_one(int status)
{
    return testing::ExitedWithCode(255)(status) || testing::ExitedWithCode(-1)(status);
}

TEST(Alloc, ZeroSizesStillGiveUsableBlocks)
{
    void* m = vlk_malloc(nullptr, 0);
    auto* c = static_cast<unsigned char*>(vlk_calloc(nullptr, 0, 0));
    void* r = vlk_realloc(nullptr, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(r, nullptr);
    // Reading c[0] is valid only because a zero-size request still gets at least one byte.
    EXPECT_EQ(c[0], 0);
    vlk_free(m);
    vlk_free(c);
    vlk_free(r);
    EXPECT_EQ(m, nullptr);
}

TEST(Alloc, CallocZeroesAndReallocKeepsContents)
{
    auto* c = static_cast<unsigned char*>(vlk_calloc(nullptr, 100, 3));
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(c[i], 0) << i;
    // Four bytes take in the terminator, which the string comparison after the reallocation needs.
    std::memcpy(c, "abc", 4);
    c = static_cast<unsigned char*>(vlk_realloc(c, 100000));
    EXPECT_STREQ(reinterpret_cast<char*>(c), "abc");
    vlk_free(c);
}

TEST(Alloc, StrdupFreesOldEvenWhenItIsTheSource)
{
    char* s = vlk_strdup(nullptr, "first");
    s = vlk_strdup(s, "second");
    EXPECT_STREQ(s, "second");
    // Source and old block are the same here, so the copy must be made before the old block is
    // freed.
    s = vlk_strdup(s, s);
    EXPECT_STREQ(s, "second");
    vlk_free(s);
}

TEST(Alloc, OldPointerIsReportedAndKept)
{
    char* old = vlk_strdup(nullptr, "still here");
    testing::internal::CaptureStderr();
    void* fresh = vlk_malloc(old, 8);
    void* zeroed = vlk_calloc(old, 2, 4);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("] vlk_malloc: allocating already allocated memory. Please report this to Velkor developers."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("] vlk_calloc: allocating already allocated memory. Please report this to Velkor developers."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[file:"), std::string::npos);
    EXPECT_STREQ(old, "still here");
    // The reported calls still allocated and did not free old, so there are three blocks to
    // release.
    vlk_free(fresh);
    vlk_free(zeroed);
    vlk_free(old);
}

TEST(AllocDeathTest, OutOfMemoryLogsAndExitsMinusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(vlk_malloc(nullptr, SIZE_MAX), exited_with_minus_one,
                "\\[file:.*alloc_test\\.cpp,line:.*\\] vlk_malloc: out of memory\\. Requested 4294967295 bytes\\.");
    // (SIZE_MAX / 8) * 4 is 2^63 - 4 and fits in a 64-bit size_t, so the allocation fails and not
    // the multiplication. The message shows the low 32 bits of the size, here 4294967292.
    EXPECT_EXIT(vlk_calloc(nullptr, SIZE_MAX / 8, 4), exited_with_minus_one,
                "\\] vlk_calloc: out of memory\\. Requested 4294967292 bytes\\.");
    EXPECT_EXIT(
        {
            void* p = vlk_malloc(nullptr, 16);
            p = vlk_realloc(p, SIZE_MAX - 1);
        },
        exited_with_minus_one, "\\] vlk_realloc: out of memory\\. Requested 4294967294 bytes\\.");
}

}  // namespace
