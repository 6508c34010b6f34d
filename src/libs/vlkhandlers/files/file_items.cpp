#include "vlkhandlers/files/file_items.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vlkcommon/charset.h"
#include "vlkcommon/cksum.h"
#include "vlkcommon/file_utf8.h"
#include "vlkcommon/line_reader.h"
#include "vlkcommon/literal_search.h"
#include "vlkcommon/md5.h"
#include "vlkcommon/regex.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/str_util.h"
#include "vlkitems/item_key.h"
#include "vlkitems/registry.h"
#include "vlkitems/item_context.h"

namespace {

// Started when a reading handler starts; it gives up once more than Timeout seconds passed.
// Steady, so that a clock step neither cuts a read short nor lets it run on.
struct file_deadline_t {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::seconds timeout{item_context().timeout};

    bool passed() const { return std::chrono::steady_clock::now() - start > timeout; }

    // Reading the clock costs as much as splitting, converting and searching a short line, so
    // lines look at it at their first and then once per FILE_DEADLINE_BYTES: the search of a
    // line grows at most with the square of its length, so what runs past the Timeout is
    // bounded by the work of that many bytes (microseconds for ordinary patterns).
    bool passed_after_line(size_t bytes)
    {
        unchecked += bytes;
        if (checked_once && unchecked < FILE_DEADLINE_BYTES)
            return false;
        checked_once = true;
        unchecked = 0;
        return passed();
    }

    bool checked_once = false;
    size_t unchecked = 0;  // bytes of lines since the clock was last read
};

bool too_many_params(const char* params, int most)
{
    return count_key_params(params) > most;
}

bool file_param(const char* params, char (&file)[FILE_PATH_PARAM_SIZE])
{
    return get_key_param(params, 1, file, sizeof(file)) == 0;
}

// Missing or too long counts as empty, the default encoding; names are upper-cased.
void encoding_param(const char* params, int n, char (&encoding)[FILE_ENCODING_PARAM_SIZE])
{
    if (get_key_param(params, n, encoding, sizeof(encoding)) != 0)
        encoding[0] = '\0';
    to_upper_inplace(encoding);
}

void trim_trailing(std::string* text, const char* chars)
{
    const size_t keep = text->find_last_not_of(chars);
    text->resize(keep == std::string::npos ? 0 : keep + 1);
}

bool holds_all(std::string_view text, const std::vector<std::string>& literals)
{
    for (const auto& literal : literals) {
        if (text.find(literal) == std::string_view::npos)
            return false;
    }
    return true;
}

enum class line_search_t { matched, end_of_file, failed };

// The text lines are passed over without, many at a time: the longest of the texts every match
// holds that is made of ASCII characters alone (no NUL), when the encoding gives such bytes as
// they are (one-byte units, ASCII kept or the bytes copied unconverted). Converting makes no
// ASCII character of other bytes (they become other characters or replacements), so lines
// whose bytes lack the text cannot hold it converted, unless a NUL, left out, joined its parts.
// Empty when there is none.
std::string skip_literal_of(const std::vector<std::string>& literals, const utf8_conversion_t& conversion,
                            size_t unit_width)
{
    std::string best;
    if (unit_width != 1 || (conversion.converts && !conversion.ascii_as_is))
        return best;
    for (const auto& literal : literals) {
        const bool ascii = std::all_of(literal.begin(), literal.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u != 0 && u < 0x80;
        });
        if (ascii && literal.size() > best.size())
            best = literal;
    }
    return best;
}

// Of n bytes read ahead from a line start: how many, whole lines, cannot hold the literal
// (skip), and how many from there on are to be read line by line before looking ahead again
// (per_line: through the first place the literal or a NUL is at, or the end of the bytes).
// Lines end at an LF, and every LF ends a line (a lone CR or a full window ends one earlier,
// never one across an LF), so the bytes before the last LF ahead of that place are whole lines.
struct line_skip_t {
    size_t skip;
    size_t per_line;
};

line_skip_t lines_without(const char* bytes, size_t n, const std::string& literal)
{
    const char* found = literal_find(bytes, n, literal.data(), literal.size());
    size_t target = found != nullptr ? static_cast<size_t>(found - bytes) : n;
    // A NUL makes the bytes of a line differ from its text: from there the lines are read one
    // by one. Looked for only before the literal, so each byte is looked at once.
    static constexpr char NUL = '\0';
    const char* nul = literal_find(bytes, target, &NUL, 1);
    if (nul != nullptr)
        target = static_cast<size_t>(nul - bytes);
    size_t skip = target;
    while (skip > 0 && bytes[skip - 1] != '\n')
        skip--;
    return {skip, target - skip + 1};
}

struct held_release_t {
    void operator()(regex_held_t* held) const { regex_release(held); }
};

// The first line of the file that matches the pattern, without its line end and trailing blanks.
line_search_t first_matching_line(const char* params, std::string* found)
{
    file_deadline_t deadline;
    if (too_many_params(params, 3))
        return line_search_t::failed;
    char file[FILE_PATH_PARAM_SIZE];
    char regexp[FILE_REGEXP_PARAM_SIZE];
    char encoding[FILE_ENCODING_PARAM_SIZE];
    if (!file_param(params, file) || get_key_param(params, 2, regexp, sizeof(regexp)) != 0)
        return line_search_t::failed;
    encoding_param(params, 3, encoding);

    unique_file_t fd(open_utf8_sequential(file));
    if (!fd || deadline.passed())
        return line_search_t::failed;
    line_reader_t reader;
    line_reader_init(&reader, fd.get(), encoding, FILE_LINE_SIZE);
    const utf8_conversion_t conversion = utf8_conversion_of(encoding);
    // Held for the whole file: no cache lookup per line. Looked up before any line is read, so
    // that a pattern refused for its cost is logged even when no line reaches the search; null
    // when it does not compile, and then no line matches.
    const std::unique_ptr<regex_held_t, held_release_t> held(
        regex_hold(regexp, REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE));
    // Texts every match holds: a line that converts to itself and lacks one of them cannot
    // match, so it is passed over without a copy or a search; where the encoding allows, the
    // lines without the longest of them are passed over many at a time.
    const std::vector<std::string> literals = regex_required_literals(regexp, REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE);
    const std::string skip_literal = skip_literal_of(literals, conversion, reader.units.width);
    size_t per_line = 0;  // bytes still to be read line by line before the next look ahead
    std::string line;
    for (;;) {
        if (!skip_literal.empty() && per_line == 0) {
            const char* ahead = nullptr;
            const long long count = line_reader_ahead(&reader, &ahead);
            if (count < 0)
                return line_search_t::failed;
            const line_skip_t skip = lines_without(ahead, static_cast<size_t>(count), skip_literal);
            line_reader_skip(&reader, skip.skip);
            per_line = skip.per_line;
            if (skip.skip != 0 && deadline.passed_after_line(skip.skip))
                return line_search_t::failed;
        }
        const char* bytes = nullptr;
        const long long n = line_reader_next(&reader, &bytes);
        if (n < 0)
            return line_search_t::failed;
        if (n == 0)
            return line_search_t::end_of_file;
        per_line -= std::min(per_line, static_cast<size_t>(n));
        if (deadline.passed_after_line(static_cast<size_t>(n)))
            return line_search_t::failed;
        if (!literals.empty() && utf8_kept_as_is(conversion, bytes, static_cast<size_t>(n)) &&
            !holds_all(std::string_view(bytes, static_cast<size_t>(n)), literals))
            continue;
        convert_to_utf8_into(conversion, bytes, static_cast<size_t>(n), &line);
        // Only whether the line matches counts.
        if (held != nullptr && regex_held_matches(held.get(), line.c_str(), line.size())) {
            trim_trailing(&line, "\r\n ");
            *found = std::move(line);
            return line_search_t::matched;
        }
    }
}

// The start of a buffer of n bytes aligned to FILE_READ_ALIGNMENT, inside storage.
unsigned char* aligned_buffer(std::unique_ptr<unsigned char[]>* storage, size_t n)
{
    storage->reset(new unsigned char[n + FILE_READ_ALIGNMENT]);
    const auto at = reinterpret_cast<uintptr_t>(storage->get());
    const uintptr_t offset = (FILE_READ_ALIGNMENT - at % FILE_READ_ALIGNMENT) % FILE_READ_ALIGNMENT;
    return storage->get() + offset;
}

// Feeds the whole file to `feed` in blocks; the number of bytes read, or -1. Large reads into
// a page-aligned buffer, on a descriptor opened for sequential reading: the system reads
// ahead and copies whole pages, and the calls themselves cost little beside the data.
template <typename Feed>
long long read_blocks(const char* params, Feed feed)
{
    const file_deadline_t deadline;
    if (too_many_params(params, 1))
        return -1;
    char file[FILE_PATH_PARAM_SIZE];
    if (!file_param(params, file))
        return -1;
    unique_file_t fd(open_utf8_sequential(file));
    if (!fd || deadline.passed())
        return -1;
    std::unique_ptr<unsigned char[]> storage;
    unsigned char* buf = aligned_buffer(&storage, FILE_BLOCK_SIZE);
    long long total = 0;
    for (;;) {
        const long long n = read_utf8_fd(fd.get(), buf, FILE_BLOCK_SIZE);
        if (n < 0)
            return -1;
        if (n == 0)
            return total;
        if (deadline.passed())
            return -1;
        feed(buf, static_cast<size_t>(n));
        total += n;
    }
}

} // namespace

int vfs_file_size_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    char file[FILE_PATH_PARAM_SIZE];
    if (too_many_params(params, 1) || !file_param(params, file))
        return HANDLER_FAIL;
    stat_utf8_t st{};
    if (stat_utf8(file, &st) != 0)
        return HANDLER_FAIL;
    set_result_ui64(result, static_cast<uint64_t>(st.size));
    return HANDLER_OK;
}

int vfs_file_time_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    char file[FILE_PATH_PARAM_SIZE];
    if (too_many_params(params, 2) || !file_param(params, file))
        return HANDLER_FAIL;
    char mode[FILE_TIME_MODE_PARAM_SIZE];
    if (get_key_param(params, 2, mode, sizeof(mode)) != 0)
        mode[0] = '\0';
    stat_utf8_t st{};
    if (stat_utf8(file, &st) != 0)
        return HANDLER_FAIL;
    int64_t when;
    if (mode[0] == '\0' || std::strcmp(mode, "modify") == 0)
        when = st.mtime;
    else if (std::strcmp(mode, "access") == 0)
        when = st.atime;
    else if (std::strcmp(mode, "change") == 0)
        when = st.ctime;
    else
        return HANDLER_FAIL;
    set_result_ui64(result, static_cast<uint64_t>(when));
    return HANDLER_OK;
}

int vfs_file_exists_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    char file[FILE_PATH_PARAM_SIZE];
    if (too_many_params(params, 1) || !file_param(params, file))
        return HANDLER_FAIL;
    stat_utf8_t st{};
    set_result_ui64(result, stat_utf8(file, &st) == 0 && st.is_regular ? 1 : 0);
    return HANDLER_OK;
}

int vfs_file_contents_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    file_deadline_t deadline;
    char file[FILE_PATH_PARAM_SIZE];
    char encoding[FILE_ENCODING_PARAM_SIZE];
    if (too_many_params(params, 2) || !file_param(params, file))
        return HANDLER_FAIL;
    encoding_param(params, 2, encoding);

    stat_utf8_t st{};
    if (stat_utf8(file, &st) != 0 || deadline.passed() || st.size > FILE_CONTENTS_MAX)
        return HANDLER_FAIL;
    unique_file_t fd(open_utf8_sequential(file));
    if (!fd || deadline.passed())
        return HANDLER_FAIL;

    // The file may have grown since its status was read: the bytes read are counted too.
    line_reader_t reader;
    line_reader_init(&reader, fd.get(), encoding, FILE_LINE_SIZE, FILE_LINE_SIZE);
    const utf8_conversion_t conversion = utf8_conversion_of(encoding);
    std::string text;
    text.reserve(512);
    std::string line;
    long long total = 0;
    for (;;) {
        const char* bytes = nullptr;
        const long long n = line_reader_next(&reader, &bytes);
        if (n < 0)
            return HANDLER_FAIL;
        if (n == 0)
            break;
        total += n;
        if (deadline.passed_after_line(static_cast<size_t>(n)) || total > FILE_CONTENTS_MAX)
            return HANDLER_FAIL;
        convert_to_utf8_into(conversion, bytes, static_cast<size_t>(n), &line);
        text += line;
    }
    trim_trailing(&text, "\r\n");
    set_result_text(result, text.empty() ? std::string("EOF") : text);
    return HANDLER_OK;
}

int vfs_file_regexp_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    std::string line;
    switch (first_matching_line(params, &line)) {
    case line_search_t::matched:
        set_result_str(result, line);
        return HANDLER_OK;
    case line_search_t::end_of_file:
        set_result_str(result, "EOF");
        return HANDLER_OK;
    case line_search_t::failed:
        break;
    }
    return HANDLER_FAIL;
}

int vfs_file_regmatch_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    std::string line;
    switch (first_matching_line(params, &line)) {
    case line_search_t::matched:
        set_result_ui64(result, 1);
        return HANDLER_OK;
    case line_search_t::end_of_file:
        set_result_ui64(result, 0);
        return HANDLER_OK;
    case line_search_t::failed:
        break;
    }
    return HANDLER_FAIL;
}

int vfs_file_md5sum_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    md5_state_t state;
    md5_digest_init(&state);
    if (read_blocks(params, [&](const unsigned char* p, size_t n) { md5_digest_update(&state, p, n); }) < 0)
        return HANDLER_FAIL;
    unsigned char digest[MD5_DIGEST_SIZE];
    md5_digest_final(&state, digest);
    char hex[2 * MD5_DIGEST_SIZE + 1];
    for (size_t k = 0; k < MD5_DIGEST_SIZE; k++)
        std::snprintf(hex + 2 * k, 3, "%02x", digest[k]);
    set_result_str(result, hex);
    return HANDLER_OK;
}

int vfs_file_cksum_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    uint32_t crc = 0;
    const long long total =
        read_blocks(params, [&](const unsigned char* p, size_t n) { crc = cksum_update(crc, p, n); });
    if (total < 0)
        return HANDLER_FAIL;
    set_result_ui64(result, cksum_final(crc, static_cast<uint64_t>(total)));
    return HANDLER_OK;
}
