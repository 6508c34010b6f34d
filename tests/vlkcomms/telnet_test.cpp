/*
 * Table-driven checks of the Telnet helpers, which work on plain buffers and byte values, so no
 * connection is needed. They cover line-end folding, the search for a prompt's last visible
 * character and the answers to option requests.
 */
#include <gtest/gtest.h>

#include <string>

#include "vlkcomms/telnet.h"

TEST(Telnet, FoldLineEnds)
{
    struct case_t {
        std::string in;
        std::string out;
    };
    // The CR NUL case gives its length, 4, because a plain literal would stop at the NUL; both
    // bytes vanish from the result.
    const case_t cases[] = {
        {"a\r\nb", "a\nb"},
        {"a\n\rb", "a\nb"},
        {std::string("a\r\0b", 4), "ab"},
        {"a\rb", "a\nb"},
        {"a\r", "a\n"},           // a CR as the last byte
        {"\r\n\r\n", "\n\n"},
        {"\n\r\n", "\n\n"},       // LF CR pairs first, the LF left over stays
        {"plain", "plain"},
        {"", ""},
    };
    for (const case_t& c : cases) {
        std::string buffer = c.in;
        // Folding happens in place, so only the first n bytes are the result; whatever lies behind
        // them is ignored.
        const size_t n = telnet_fold_line_ends(buffer.data(), buffer.size());
        EXPECT_EQ(c.out, buffer.substr(0, n)) << testing::PrintToString(c.in);
    }
}

TEST(Telnet, LastNonBlankChar)
{
    EXPECT_EQ(':', last_non_blank_char("login: ", 7));
    EXPECT_EQ(':', last_non_blank_char("name:    ", 9));
    EXPECT_EQ('n', last_non_blank_char("login", 5));
    EXPECT_EQ('\0', last_non_blank_char("   ", 3));
    EXPECT_EQ('\0', last_non_blank_char("", 0));
    EXPECT_EQ('\t', last_non_blank_char(":\t", 2)); // only blanks are skipped
}

TEST(Telnet, OptionReplies)
{
    struct case_t {
        unsigned char command;
        unsigned char sga_reply;
        unsigned char other_reply;
    };
    const case_t cases[] = {
        {TELNET_WILL, TELNET_DO, TELNET_DONT},
        {TELNET_WONT, TELNET_DONT, TELNET_DONT},
        {TELNET_DO, TELNET_WILL, TELNET_WONT},
        {TELNET_DONT, TELNET_WONT, TELNET_WONT},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(c.sga_reply, telnet_reply(c.command, TELNET_OPT_SGA)) << int(c.command);
        // 24 serves as an option other than SGA: offers and requests for it are refused, WILL with
        // DONT and DO with WONT.
        EXPECT_EQ(c.other_reply, telnet_reply(c.command, 24)) << int(c.command);
    }
}
