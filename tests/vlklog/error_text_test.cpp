/*
 * Checks the form of two error descriptions: a decimal number in brackets for errno values, eight
 * hexadecimal digits for system codes, each followed by the platform's own text.
 */
#include "vlklog/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

namespace {

TEST(ErrorText, ErrnoTextIsNumberAndDescription)
{
    for (int errnum : {ENOENT, EACCES, EINVAL, 0}) {
        char expected[512];
        // Built with strerror at run time, because the wording differs between systems.
        std::snprintf(expected, sizeof(expected), "[%d] %s", errnum, std::strerror(errnum));
        EXPECT_STREQ(expected, errno_text(errnum));
    }
}

TEST(ErrorText, SystemErrorTextHasHexPrefixAndNoTrailingBlank)
{
    // 2 and 5 are "not found" and "access denied" on Windows, ENOENT and EIO here; the last
    // code has no message on either system.
    for (unsigned long code : {2ul, 5ul, 32ul, 0x20001234ul}) {
        const std::string text = system_error_text(code);
        char prefix[32];
        std::snprintf(prefix, sizeof(prefix), "[0x%08lX] ", code);
        EXPECT_EQ(0u, text.find(prefix)) << text;
        // Strictly longer than the prefix, so even a code without a message must get some text.
        ASSERT_GT(text.size(), std::strlen(prefix)) << text;
        const char last = text.back();
        EXPECT_TRUE(last != ' ' && last != '\r' && last != '\n') << '"' << text << '"';
    }
}

TEST(ErrorText, EachHelperKeepsItsOwnBuffer)
{
    const char* system = system_error_text(2);
    const std::string system_copy = system;
    const char* errno_one = errno_text(EINVAL);
    // Compared with a copy, as the pointer alone would always equal itself.
    EXPECT_EQ(system_copy, system);
    EXPECT_NE(static_cast<const void*>(system), static_cast<const void*>(errno_one));
}

} // namespace
