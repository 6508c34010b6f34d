/*
 * Walks a null-terminated array of strings through its life, from init through adding and counting
 * to free, which also clears the caller's pointer.
 */
#include "vlkcommon/string_array.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StringArray, AddCopiesAndKeepsTheNullEnd)
{
    char** arr = nullptr;
    string_array_init(&arr);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr[0], nullptr);
    EXPECT_EQ(string_array_count(arr), 0u);

    std::string text = "first";
    string_array_add(&arr, text.c_str());
    // Changing the source after the add shows that the array holds its own copy.
    text = "changed";
    string_array_add(&arr, "second");
    string_array_add(&arr, "");
    ASSERT_EQ(string_array_count(arr), 3u);
    EXPECT_STREQ(arr[0], "first");
    EXPECT_STREQ(arr[1], "second");
    EXPECT_STREQ(arr[2], "");
    EXPECT_EQ(arr[3], nullptr);

    string_array_free(&arr);
    EXPECT_EQ(arr, nullptr);
    string_array_free(&arr);  // freeing twice is harmless
}

}  // namespace
