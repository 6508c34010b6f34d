// Fuzz target for reading lines of a file in an encoding: the file items' reader
// (read_line_encoded, in pieces of a small buffer) and the log reader (process_log, which
// keeps what it read ahead between lines) over a real file. The input chooses the encoding
// (UTF-8, UTF-16 and UTF-32 of either byte order, single- and multi-byte code pages, an
// unknown name), the file items' buffer size and a run of filler that makes a line longer than
// the log reader's read of LOGFILE_LINE_SIZE bytes. Both readers must split the file at the
// same line ends, the pieces must add up to the file, and every line the log reader hands on
// is valid UTF-8 without its line end whenever the encoding converts.
//
// Input: [encoding] [buffer size] [filler length: 2 bytes] [filler position] [filler: 2 bytes] body
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "velkor_agent/logfile.h"
#include "vlkcommon/charset.h"
#include "vlkcommon/file_utf8.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/utf8.h"
#include "vlklog/log.h"

namespace {

constexpr size_t HEADER = 7;
constexpr size_t MAX_BODY = 1 << 16;

// Names as a log check's encoding parameter gives them; "" is the system's ANSI page.
constexpr const char* ENCODINGS[] = {
    "",           "UTF-8",      "UTF-16",    "UTF-16LE",    "UNICODE",    "UTF-16BE",     "UNICODEFFFE",
    "UTF-32",     "UTF-32BE",   "ISO-8859-1", "WINDOWS-1251", "KOI8-U",   "CP866",        "IBM037",
    "SHIFT_JIS",  "GB18030",    "EUC-KR",    "UTF-7",       "1252",       "cp1251",       "NO-SUCH-CODE-PAGE",
};

[[noreturn]] void broken(const char* what, const char* encoding, uint64_t offset)
{
    std::fprintf(stderr, "invariant broken: %s (encoding '%s', offset %llu)\n", what, encoding,
                 static_cast<unsigned long long>(offset));
    std::abort();
}

#define CHECK(cond, offset)                       \
    do {                                          \
        if (!(cond))                              \
            broken(#cond, encoding, (offset));    \
    } while (0)

// One file per process, so that parallel fuzzing jobs do not share it.
struct input_file_t {
    std::string path;
    input_file_t()
    {
        std::error_code ec;
        std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
        if (ec)
            folder = std::filesystem::current_path();
        path = (folder / ("vlk_fuzz_log_line_" + std::to_string(std::random_device{}()) + ".log")).string();
        // Level 0: a converting reader would log every line at the debug level.
        vlk_log_open(LOG_TARGET_CONSOLE, 0, nullptr);
    }
    ~input_file_t()
    {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

bool ends_with_unit(const std::string& piece, const unsigned char* unit, size_t w)
{
    return piece.size() >= w && std::memcmp(piece.data() + piece.size() - w, unit, w) == 0;
}

// The pieces of the file as the file items' reader gives them with a buffer of size bytes: the
// offsets after each piece, and in *line_ends those of the pieces that end a line (the ends
// of pieces cut by the buffer depend on its size, line ends do not).
std::vector<uint64_t> pieces_of(const input_file_t& file, const std::string& content, size_t size,
                                const char* encoding, std::vector<uint64_t>* line_ends)
{
    const line_end_units_t units = line_end_units_of(encoding);
    const size_t w = units.width;
    std::vector<uint64_t> ends;
    const int fd = open_utf8(file.path.c_str());
    CHECK(fd >= 0, 0);
    std::vector<char> buf(size);
    uint64_t offset = 0;
    for (;;) {
        const long long n = read_line_encoded(fd, buf.data(), size, encoding);
        CHECK(n >= 0 && static_cast<size_t>(n) <= size, offset);
        if (n == 0)
            break;
        const std::string piece(buf.data(), static_cast<size_t>(n));
        CHECK(offset + piece.size() <= content.size(), offset);
        CHECK(content.compare(offset, piece.size(), piece) == 0, offset);
        CHECK(piece.size() % w == 0, offset);
        // No line end inside a piece: only as its last unit, or a CR LF pair at its end.
        for (size_t i = 0; i + w <= piece.size(); i += w) {
            const bool lf = std::memcmp(piece.data() + i, units.lf, w) == 0;
            const bool cr = std::memcmp(piece.data() + i, units.cr, w) == 0;
            const bool last = i + w == piece.size();
            const bool cr_before_last_lf = cr && i + 2 * w == piece.size() && ends_with_unit(piece, units.lf, w);
            CHECK(!(lf || cr) || last || cr_before_last_lf, offset + i);
        }
        // A piece without a line end takes all the whole units the buffer could hold.
        if (!ends_with_unit(piece, units.lf, w) && !ends_with_unit(piece, units.cr, w))
            CHECK(piece.size() == std::min<uint64_t>(size, content.size() - offset) / w * w, offset);
        offset += piece.size();
        ends.push_back(offset);
        // A CR ends the line unless the LF of its pair follows (the buffer cut between them).
        const bool lf_follows = content.size() - offset >= w && std::memcmp(content.data() + offset, units.lf, w) == 0;
        if (ends_with_unit(piece, units.lf, w) || (ends_with_unit(piece, units.cr, w) && !lf_follows))
            line_ends->push_back(offset);
    }
    CHECK(seek_utf8_fd(fd, 0, SEEK_CUR) == static_cast<int64_t>(offset), offset);
    close_utf8_fd(fd);
    // Only a cut unit at the very end stays unread.
    CHECK(content.size() - offset < w, offset);
    return ends;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const input_file_t file;
    if (size < HEADER || size - HEADER > MAX_BODY)
        return 0;
    const char* encoding = ENCODINGS[data[0] % std::size(ENCODINGS)];
    // At least one unit of the widest encoding: small buffers cut lines often, the large
    // ones (up to 64 KiB, not always whole units) keep long files quick to read.
    const size_t buffer_size = data[1] < 128 ? 4 + data[1] : (data[1] - 127) * 512 + (data[1] & 3);
    const char filler[2] = {static_cast<char>(data[5]), static_cast<char>(data[6])};
    // A long filler makes a long line. One with line ends in it would make thousands of lines,
    // each of which costs the readers a read of 64 KiB (nothing is read ahead between calls
    // of read_line_encoded): the body covers many short lines, the filler is kept short then.
    size_t filler_length = static_cast<size_t>(data[2]) << 8 | data[3];
    if (std::memchr(filler, '\n', 2) != nullptr || std::memchr(filler, '\r', 2) != nullptr)
        filler_length = std::min<size_t>(filler_length, 256);

    std::string body(reinterpret_cast<const char*>(data) + HEADER, size - HEADER);
    std::string run(filler_length, '\0');
    for (size_t i = 0; i < filler_length; i++)
        run[i] = filler[i % 2];
    // The filler plus the body can exceed a read of LOGFILE_LINE_SIZE bytes.
    const size_t at = body.size() * data[4] / 255;
    const std::string content = body.substr(0, at) + run + body.substr(at);
    {
        std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            return 0;
    }

    std::vector<uint64_t> small_line_ends;
    std::vector<uint64_t> line_ends;
    pieces_of(file, content, buffer_size, encoding, &small_line_ends);
    const std::vector<uint64_t> lines = pieces_of(file, content, LOGFILE_LINE_SIZE, encoding, &line_ends);
    CHECK(small_line_ends == line_ends, content.size());

    unsigned code_page = 0;
    const bool converts = code_page_of(encoding, &code_page) == SUCCEED && code_page_converts(code_page);
    uint64_t lastlogsize = 0;
    size_t line = 0;
    for (;;) {
        std::optional<std::string> value;
        const uint64_t before = lastlogsize;
        CHECK(process_log(file.path.c_str(), &lastlogsize, &value, encoding, 0) == SUCCEED, before);
        if (!value) {
            CHECK(lastlogsize == before, before);
            break;
        }
        CHECK(line < lines.size() && lastlogsize == lines[line], before);
        line++;
        const std::string& text = *value;
        CHECK(text.empty() || (text.back() != '\n' && text.back() != '\r' && text.back() != ' '), before);
        if (converts)
            CHECK(utf8_replace_invalid(text) == text, before);
    }
    CHECK(line == lines.size(), lastlogsize);
    end_log_pass();
    return 0;
}
