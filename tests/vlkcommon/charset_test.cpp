/*
 * Checks how encoding names lead to code pages and line-end bytes, how a file is split into
 * encoded lines, and how text becomes UTF-8, along with the file calls that take UTF-8 paths. Many
 * tests loop over a table of inputs and expected results, while others compare a quick route with
 * a slower reference: a plain walk over the bytes, or the one-call conversion. The helper
 * functions reduce a conversion to a string and a file to its list of lines. Tests that need real
 * files get a folder from the CharsetFiles fixture, which removes it after each test.
 */
#include "vlkcommon/charset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "charset_files.h"
#include "vlkcommon/file_utf8.h"
#include "vlkcommon/result_codes.h"

namespace {

using namespace std::string_literals;

// Takes ownership of the malloc-style buffer and frees it after copying. The copy stops at the
// first NUL, so a NUL wrongly kept inside the result shows up as a shortened text.
std::string converted(const std::string& bytes, const char* encoding)
{
    char* out = convert_to_utf8(bytes.data(), bytes.size(), encoding);
    std::string text(out);
    std::free(out);
    return text;
}

TEST(Charset, EncodingTableShape)
{
    const auto table = encoding_table();
    // The count includes the closing row, which has code page 0 and no name, so adding or removing
    // a row means changing this number too.
    ASSERT_EQ(table.size(), 154u);
    EXPECT_EQ(table.back().code_page, 0u);
    EXPECT_EQ(table.back().name, nullptr);
    EXPECT_STREQ(table.front().name, "ANSI");
    // Every name leads to the first row carrying it.
    for (size_t i = 0; i + 1 < table.size(); i++) {
        // There is no name to look up in such a row; the CodePageOf test reaches one by its
        // number, 709.
        if (table[i].name == nullptr)
            continue;
        // The search needs no bound: row i carries the wanted name itself, so it stops there at
        // the latest. When a name occurs twice, the earlier row decides the expected code page.
        size_t first = 0;
        while (table[first].name == nullptr || std::strcmp(table[first].name, table[i].name) != 0)
            first++;
        unsigned cp = 12345;
        ASSERT_EQ(code_page_of(table[i].name, &cp), SUCCEED) << table[i].name;
        EXPECT_EQ(cp, table[first].code_page) << table[i].name;
    }
}

TEST(Charset, CodePageOf)
{
    // Numbers are matched as text, not by value: "1251" is found, but "01251" and " 1251" are not,
    // and neither is "1234", which has no row.
    struct {
        const char* name;
        int rc;
        unsigned code_page;
    } const cases[] = {
        {"WINDOWS-1251", SUCCEED, 1251},
        {"1251", SUCCEED, 1251},
        {"cp1251", SUCCEED, 1251},
        {"windows-1251", FAIL, 0},  // names are case-sensitive
        {"CP1251", FAIL, 0},        // what an upper-casing caller makes of cp1251
        {"ANSI", SUCCEED, 0},
        {"", SUCCEED, 0},
        {"0", SUCCEED, 0},
        {"709", SUCCEED, 709},  // a row without a name
        {"cp50939", SUCCEED, 50939},
        {"EUC-JP", SUCCEED, 20932},
        {"ISO-2022-JP", SUCCEED, 50220},
        {"51932", SUCCEED, 51932},
        {"CP866", SUCCEED, 866},
        {"UTF-16", SUCCEED, 1200},
        {"UTF-16LE", FAIL, 0},  // splits lines as UTF-16 but is not in the table
        {"UTF-8", SUCCEED, 65001},
        {"1234", FAIL, 0},
        {" 1251", FAIL, 0},
        {"01251", FAIL, 0},
        {"X-MAC-CYRILLIC-AND-SOME-MORE-CHARACTERS-BEYOND-31", FAIL, 0},
    };
    for (const auto& c : cases) {
        // The preset 777 shows whether the output was written: a failed lookup must leave the
        // caller's value as it was.
        unsigned cp = 777;
        EXPECT_EQ(code_page_of(c.name, &cp), c.rc) << '"' << c.name << '"';
        if (c.rc == SUCCEED)
            EXPECT_EQ(cp, c.code_page) << c.name;
        else
            EXPECT_EQ(cp, 777u) << c.name;
    }
}

TEST(Charset, LineEndUnits)
{
    // The s suffix keeps the zero bytes, at which a plain literal would end when made into a
    // string. The same line feed is 0A 00 in little-endian UTF-16 and 00 0A in big-endian.
    struct {
        const char* name;
        size_t width;
        std::string lf;
        std::string cr;
    } const cases[] = {
        {"UTF-16", 2, "\x0a\x00"s, "\x0d\x00"s},
        {"UNICODELITTLE", 2, "\x0a\x00"s, "\x0d\x00"s},
        {"UTF16LE", 2, "\x0a\x00"s, "\x0d\x00"s},
        {"UNICODEFFFE", 2, "\x00\x0a"s, "\x00\x0d"s},
        {"UTF-16BE", 2, "\x00\x0a"s, "\x00\x0d"s},
        {"UTF32", 4, "\x0a\x00\x00\x00"s, "\x0d\x00\x00\x00"s},
        {"UTF-32BE", 4, "\x00\x00\x00\x0a"s, "\x00\x00\x00\x0d"s},
        {"utf-16", 1, "\x0a", "\x0d"},  // exact names only
        {"WINDOWS-1251", 1, "\x0a", "\x0d"},
        {"", 1, "\x0a", "\x0d"},
    };
    for (const auto& c : cases) {
        const line_end_units_t units = line_end_units_of(c.name);
        // A wrong width has to stop the test here, because the next two lines use it as the number
        // of bytes to read from lf and cr.
        ASSERT_EQ(units.width, c.width) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(units.lf), units.width), c.lf) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(units.cr), units.width), c.cr) << c.name;
    }
}

using ReadLine = CharsetFiles;

// Reads the whole file line by line; each piece must start where the previous one ended.
std::vector<std::string> read_lines(const std::string& path, size_t size, const char* encoding)
{
    std::vector<std::string> lines;
    const int fd = open_utf8(path.c_str());
    // ASSERT_GE works only in functions returning void, so the failure is recorded here and the
    // early return is written out.
    EXPECT_GE(fd, 0) << path;
    if (fd < 0)
        return lines;
    std::vector<char> buf(size);
    // The bound ends the loop if the reader never reports the end of the file. It also cuts the
    // result at 100 pieces, so a case must stay below that.
    for (int guard = 0; guard < 100; guard++) {
        const long long n = read_line_encoded(fd, buf.data(), buf.size(), encoding);
        EXPECT_GE(n, 0);
        if (n <= 0)
            break;
        // Built from the returned length, since UTF-16 and UTF-32 lines contain zero bytes.
        lines.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    // Closed before the fixture removes the folder, as Windows may refuse to delete a file that is
    // still open.
    close_utf8_fd(fd);
    return lines;
}

TEST_F(ReadLine, SplitsPerEncoding)
{
    // A piece ends at a line end, at a full buffer or at the end of the file, and holds whole
    // units only. With room for 3 bytes, "ab\r\ncd" gives "ab\r" before the LF is seen, so "\n"
    // becomes a piece of its own. In UTF-16 the same 3 bytes hold one unit: "abcde" gives "ab" and
    // "cd", and the single "e" ends the reading. Line ends count only on unit boundaries: read as
    // UTF-16BE, 61 00 0A 00 62 00 has 00 0A across two units and is not split.
    struct {
        const char* what;
        std::string bytes;
        const char* encoding;
        size_t size;
        std::vector<std::string> lines;
    } const cases[] = {
        {"CR LF is one line end", "a\r\nb\n", "", 64, {"a\r\n", "b\n"}},
        {"last line without end", "x", "", 64, {"x"}},
        {"lone CR", "a\rb", "", 64, {"a\r", "b"}},
        {"only CRs", "\r\r\r", "WINDOWS-1251", 64, {"\r", "\r", "\r"}},
        {"line longer than the buffer", "abcdefghij\nk", "", 4, {"abcd", "efgh", "ij\n", "k"}},
        {"CR last in the buffer", "ab\r\ncd", "", 3, {"ab\r", "\n", "cd"}},
        {"UTF-16LE with BOM", "\xff\xfe" "a\0\n\0b\0\r\0\n\0c\0"s, "UTF-16", 64,
         {"\xff\xfe" "a\0\n\0"s, "b\0\r\0\n\0"s, "c\0"s}},
        {"UTF-16LE bytes 0A not on a unit", "\x0a\x01\x0a\x00z\0"s, "UTF-16LE", 64, {"\x0a\x01\x0a\x00"s, "z\0"s}},
        {"UTF-16LE read as UTF-16BE", "a\0\n\0b\0"s, "UTF-16BE", 64, {"a\0\n\0b\0"s}},
        {"UTF-16BE", "\xfe\xff\0a\0\n\0b"s, "UNICODEFFFE", 64, {"\xfe\xff\0a\0\n"s, "\0b"s}},
        {"UTF-16LE as single bytes", "a\0\n\0b\0"s, "", 64, {"a\0\n"s, "\0b\0"s}},
        {"odd byte left over", "a\0b"s, "UTF-16", 64, {"a\0"s}},
        {"UTF-16 buffer of one unit plus a byte", "abcde"s, "UTF-16", 3, {"ab", "cd"}},
        {"UTF-32BE CR LF", "\0\0\0a\0\0\0\r\0\0\0\n\0\0\0b"s, "UTF-32BE", 64,
         {"\0\0\0a\0\0\0\r\0\0\0\n"s, "\0\0\0b"s}},
        {"UTF-32LE", "a\0\0\0\n\0\0\0"s, "UTF32LE", 64, {"a\0\0\0\n\0\0\0"s}},
        {"empty file", "", "", 64, {}},
    };
    int serial = 0;
    for (const auto& c : cases) {
        const std::string path = write_file("lines" + std::to_string(++serial) + ".txt", c.bytes);
        EXPECT_EQ(read_lines(path, c.size, c.encoding), c.lines) << c.what;
    }
}

TEST_F(ReadLine, ResumesAtByteOffset)
{
    const std::string path = write_file("resume.log", "one\ntwo\nthree\n");
    const int fd = open_utf8(path.c_str());
    ASSERT_GE(fd, 0);
    char buf[64];
    // "one\n" fills bytes 0 to 3, so offset 4 is the start of "two\n".
    ASSERT_EQ(seek_utf8_fd(fd, 4, SEEK_SET), 4);
    EXPECT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), 4);
    EXPECT_EQ(std::string(buf, 4), "two\n");
    // The buffer has room for the rest of the file, yet the position must be just behind the
    // returned line, at 4 + 4 = 8. A caller can therefore store the position and resume from it.
    EXPECT_EQ(seek_utf8_fd(fd, 0, SEEK_CUR), 8);
    EXPECT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), 6);
    EXPECT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), 0);
    // Past the end is end of file, not an error.
    ASSERT_EQ(seek_utf8_fd(fd, 1000, SEEK_SET), 1000);
    EXPECT_EQ(read_line_encoded(fd, buf, sizeof(buf), ""), 0);
    EXPECT_EQ(close_utf8_fd(fd), 0);
}

TEST(Convert, ToUtf8)
{
    const std::string cyrillic_1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";    // Привет
    const std::string cyrillic_utf8 = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";
    // Expected bytes follow from the code points. The units D83D DE00 combine to 10000 + (3D <<
    // 10) + 200 = 1F600 in hex, which is F0 9F 98 80 in UTF-8; the UTF-32 case holds the same
    // character as one unit. What cannot be decoded turns into U+FFFD, the bytes EF BF BD. "+AGE-"
    // is pure ASCII but means "a" in UTF-7, so an ASCII shortcut must not apply to that page.
    struct {
        std::string bytes;
        const char* encoding;
        std::string utf8;
    } const cases[] = {
        {"A\0B\0"s, "UTF-16", "AB"},
        {"A\0B\0"s, "UTF-16LE", "AB"},  // not in the table: copied without its zero bytes
        {"A\0B"s, "UTF-16", "A"},      // an odd last byte is left out
        {"\xff\xfe" "A\0"s, "UTF-16", "\xef\xbb\xbf" "A"},  // the BOM stays, as U+FEFF
        {"\x3d\xd8\x00\xde"s, "1200", "\xf0\x9f\x98\x80"},   // a surrogate pair
        {"\x00\xd8" "A\0"s, "UTF-16", "\xef\xbf\xbd" "A"},   // an unpaired surrogate
        {"\0A\x04\x10"s, "UNICODEFFFE", "A\xd0\x90"},
        {"A\0\0\0\x00\xf6\x01\0"s, "UTF-32", "A\xf0\x9f\x98\x80"},
        {"\0\0\0A\0\x11\0\0"s, "UTF-32BE", "A\xef\xbf\xbd"},  // above U+10FFFF
        {cyrillic_1251, "1251", cyrillic_utf8},
        {cyrillic_1251, "WINDOWS-1251", cyrillic_utf8},
        {cyrillic_1251, "cp1251", cyrillic_utf8},
        {cyrillic_1251, "CP1251", cyrillic_1251},  // unknown name: copied as it is
        {"caf\xe9", "WINDOWS-1252", "caf\xc3\xa9"},
        {"\x93\xfa\x96\x7b", "SHIFT_JIS", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"\xef\xbb\xbf" "ok\r\n", "UTF-8", "\xef\xbb\xbf" "ok\r\n"},
        {"bad \xff", "UTF-8", "bad \xef\xbf\xbd"},
        {"\xff\xfe\x01", "NO-SUCH-ENCODING", "\xff\xfe\x01"},
        {"", "WINDOWS-1251", ""},
        {"", "UTF-16", ""},
        // ASCII text is its own UTF-8 only in pages where those bytes are ASCII characters.
        {"+AGE-", "UTF-7", "a"},
        {"plain ascii, longer than a word", "WINDOWS-1252", "plain ascii, longer than a word"},
        {"abcdefgh\xe9ijklmnop", "WINDOWS-1252", "abcdefgh\xc3\xa9ijklmnop"},
        {"abcdefghijklmno\xe9", "ISO-8859-1", "abcdefghijklmno\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(converted(c.bytes, c.encoding), c.utf8) << c.encoding << " " << c.bytes.size() << " bytes";
}

// A NUL does not end the text: it is left out and what follows it is kept, whatever the
// encoding and whichever way it converts (copied, decoded here, or by the platform).
TEST(Convert, NulCharactersAreLeftOutAndTheRestKept)
{
    // What is dropped is a NUL character, not each zero byte: in UTF-16, 61 00 00 00 62 00 is "a",
    // NUL, "b", and only the middle unit goes. With an unknown name the units are single bytes.
    struct {
        std::string bytes;
        const char* encoding;
        std::string utf8;
    } const cases[] = {
        {"a\0b\0\0c\n"s, "", "abc\n"},
        {"a\0b\n"s, "UTF-8", "ab\n"},
        {"\0\0\0tail"s, "UTF-8", "tail"},
        {"caf\xe9\0!"s, "WINDOWS-1252", "caf\xc3\xa9!"},
        {"a\0b"s, "X-UNKNOWN", "ab"},
        {"a\0\0\0b\0\n\0"s, "UTF-16", "ab\n"},
        {"\0a\0\0\0b"s, "UNICODEFFFE", "ab"},
        {"a\0\0\0\0\0\0\0b\0\0\0"s, "UTF-32", "ab"},
        {"\0\0"s, "UTF-8", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(converted(c.bytes, c.encoding), c.utf8) << c.encoding << " " << c.bytes.size() << " bytes";
}

// The one-byte line split against the walk of one unit after another that it replaces.
TEST(Charset, OneByteLineLengthAgreesWithAWalkOfTheUnits)
{
    // The reference returns the length of the first line and whether more input could still change
    // it. "a\rb" gives 2, settled; "ab\r" gives 3, not settled, because an LF may follow in the
    // next read; text without a line end gives its full length, not settled.
    const auto walk = [](const std::string& b, bool* settled) -> size_t {
        *settled = false;
        for (size_t i = 0; i < b.size(); i++) {
            if (b[i] == '\n') {
                *settled = true;
                return i + 1;
            }
            if (b[i] == '\r') {
                *settled = i + 1 < b.size();
                // CR LF counts as one line end, so the length covers both bytes when the LF is
                // there.
                return i + 1 < b.size() && b[i + 1] == '\n' ? i + 2 : i + 1;
            }
        }
        return b.size();
    };
    // A fixed seed gives the same texts on every run, so the n printed with a failure leads back
    // to its input. The unsigned arithmetic wraps by definition.
    unsigned seed = 12345;
    for (int n = 0; n < 3000; n++) {
        std::string bytes;
        // Lengths run from 0 to 22, which covers the empty text and line ends at many different
        // offsets.
        const size_t length = n % 23;
        for (size_t i = 0; i < length; i++) {
            seed = seed * 1103515245 + 12345;
            // The upper bits are used because the low bits of such a generator repeat after short
            // periods. The remainder 0 to 4 picks one of the five listed characters, not the
            // literal's own terminator.
            bytes += "a\r\n\0\xe9"[(seed >> 16) % 5];
        }
        // All four names use one-byte units, the unknown one included, so a single walk is the
        // right answer for each.
        for (const char* encoding : {"", "UTF-8", "WINDOWS-1251", "UNKNOWN-NAME"}) {
            bool settled = false;
            bool expected_settled = false;
            const size_t expected = walk(bytes, &expected_settled);
            EXPECT_EQ(encoded_line_length(bytes.data(), bytes.size(), encoding, &settled), expected) << n;
            EXPECT_EQ(settled, expected_settled) << n;
        }
    }
}

// The conversion looked up once gives what convert_to_utf8 gives, also where it keeps plain
// ASCII as it is: a NUL or a byte above 0x7F at any place of an eight-byte step is seen.
TEST(Convert, IntoAStringGivesWhatConvertGives)
{
    std::vector<std::string> texts = {"", "plain ascii line\r\n", "caf\xe9", "bad \xff", "\xd0\x9f\xd1\x80",
                                      "A\0B\0"s, "\xff\xfe" "a\0\n\0"s, "a\0\0\0\n\0\0\0"s};
    const std::string ascii = "0123456789abcdefghij";
    // Twenty characters make two eight-byte steps and a tail of four, and the odd byte visits each
    // place in them. 7F is the last ASCII value and must pass as it is, 80 the first one above it.
    for (size_t at = 0; at < ascii.size(); at++) {
        for (const char odd : {'\0', '\x80', '\xc3', '\xff', '\x7f'}) {
            std::string text = ascii;
            text[at] = odd;
            texts.push_back(text);
        }
    }
    // The string is reused across texts and encodings, so each call must replace its content. The
    // first text is empty, so a call that did nothing for empty input would leave these words
    // behind.
    std::string out = "left from before";
    for (const char* encoding : {"", "UTF-8", "ANSI", "65001", "UTF-16", "UNICODEFFFE", "UTF-32", "UTF-16LE",
                                 "WINDOWS-1251", "WINDOWS-1252", "IBM037", "UTF-7", "NO-SUCH-ENCODING"}) {
        // One lookup serves all the texts of an encoding, so converting one text must not affect
        // the next.
        const utf8_conversion_t conversion = utf8_conversion_of(encoding);
        for (const auto& text : texts) {
            convert_to_utf8_into(conversion, text.data(), text.size(), &out);
            EXPECT_EQ(out, converted(text, encoding)) << "'" << encoding << "' " << testing::PrintToString(text);
        }
    }
}

TEST(Charset, CodePageOfTheSameNamesInTurn)
{
    const std::string too_long_for_the_cache(40, 'X');
    // Found, unknown and overlong names alternate over three rounds, so an answer remembered for
    // one name must not come back for another.
    for (int round = 0; round < 3; round++) {
        unsigned cp = 7;
        EXPECT_EQ(code_page_of("WINDOWS-1251", &cp), SUCCEED);
        EXPECT_EQ(cp, 1251u);
        cp = 7;
        EXPECT_EQ(code_page_of("NO-SUCH", &cp), FAIL);
        EXPECT_EQ(cp, 7u);
        EXPECT_EQ(code_page_of("cp1252", &cp), SUCCEED);
        EXPECT_EQ(cp, 1252u);
        EXPECT_EQ(code_page_of(too_long_for_the_cache.c_str(), &cp), FAIL);
        // The value left from cp1252 is still in cp here, so the 0 expected next must really have
        // been written.
        EXPECT_EQ(code_page_of("", &cp), SUCCEED);
        EXPECT_EQ(cp, 0u);
        EXPECT_EQ(code_page_of("709", &cp), SUCCEED);
        EXPECT_EQ(cp, 709u);
    }
}

TEST(Convert, TextsBeyondTheLocalBufferConvertTheSame)
{
    std::string bytes_1251;
    std::string expected;
    std::string utf16;
    // Each round adds one Cyrillic and one Latin letter: 2 bytes in 1251, 4 in UTF-16 and 3 in
    // UTF-8. The inputs reach 6000 and 12000 bytes and the result 9000, so the output outgrows the
    // 1251 input.
    for (int i = 0; i < 3000; i++) {
        bytes_1251 += "\xc0z";  // А z
        expected += "\xd0\x90z";
        utf16 += "\x10\x04z\0"s;
    }
    EXPECT_EQ(converted(bytes_1251, "WINDOWS-1251"), expected);
    EXPECT_EQ(converted(utf16, "UTF-16"), expected);
}

using FileUtf8 = CharsetFiles;

TEST_F(FileUtf8, StatAndOpenByUtf8Path)
{
    // журнал.log: the path reaches the system as UTF-8 (Linux) or UTF-16 (Windows) intact.
    const std::string path = write_file("\xd0\xb6\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb.log", "0123456789\n");
    stat_utf8_t st{};
    ASSERT_EQ(stat_utf8(path.c_str(), &st), 0);
    // Ten digits and the LF; the fixture writes in binary mode, so Windows adds no CR.
    EXPECT_EQ(st.size, 11);
    EXPECT_TRUE(st.is_regular);
    EXPECT_FALSE(st.is_dir);
    const auto written = std::filesystem::last_write_time(std::filesystem::u8path(path));
    // The epoch of the file clock depends on the implementation, so the time is moved to the
    // system clock before it is compared with mtime in whole seconds since 1970.
    const auto system_time = std::chrono::file_clock::to_sys(written);
    EXPECT_EQ(st.mtime, std::chrono::duration_cast<std::chrono::seconds>(system_time.time_since_epoch()).count());

    const int fd = open_utf8(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(seek_utf8_fd(fd, 0, SEEK_END), 11);
    EXPECT_EQ(seek_utf8_fd(fd, 3, SEEK_SET), 3);
    // Zeroed so that the 8 bytes read from offset 3 to the end are followed by a terminator for
    // the string comparison.
    char buf[16] = {};
    EXPECT_EQ(read_utf8_fd(fd, buf, sizeof(buf)), 8);
    EXPECT_STREQ(buf, "3456789\n");
    EXPECT_EQ(close_utf8_fd(fd), 0);

    stat_utf8_t dir{};
    ASSERT_EQ(stat_utf8(utf8_path(dir_).c_str(), &dir), 0);
    EXPECT_TRUE(dir.is_dir);
    EXPECT_FALSE(dir.is_regular);
}

TEST_F(FileUtf8, Failures)
{
    const std::string missing = utf8_path(dir_ / "missing.log");
    stat_utf8_t st{};
    // Cleared before each call, so an ENOENT left by an earlier one cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(stat_utf8(missing.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(open_utf8(missing.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    // A directory is no file to read.
    errno = 0;
    // On Linux a plain read-only open of a directory succeeds, so this result depends on a check
    // inside open_utf8.
    EXPECT_EQ(open_utf8(utf8_path(dir_).c_str()), -1);
    EXPECT_EQ(errno, EISDIR);

    // For an overlong or empty path only the -1 is required; errno is left open.
    const std::string long_path = utf8_path(dir_) + "/" + std::string(2100, 'x');
    EXPECT_EQ(stat_utf8(long_path.c_str(), &st), -1);
    EXPECT_EQ(open_utf8(long_path.c_str()), -1);
    EXPECT_EQ(stat_utf8("", &st), -1);
    EXPECT_EQ(open_utf8(""), -1);
}

}  // namespace
