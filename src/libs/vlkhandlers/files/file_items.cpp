#include "vlkhandlers/files/file_items.h"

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
    // Texts every match holds: a line that converts to itself and lacks one of them cannot
    // match, so it is passed over without a copy or a search. The pattern is looked up once
    // first, so that one refused for its cost is logged even when no line reaches the search.
    const std::vector<std::string> literals = regex_required_literals(regexp, REGEX_FLAG_EXTENDED | REGEX_FLAG_NEWLINE);
    if (!literals.empty())
        (void)regex_find_case("", regexp);
    std::string line;
    for (;;) {
        const char* bytes = nullptr;
        const long long n = line_reader_next(&reader, &bytes);
        if (n < 0)
            return line_search_t::failed;
        if (n == 0)
            return line_search_t::end_of_file;
        if (deadline.passed_after_line(static_cast<size_t>(n)))
            return line_search_t::failed;
        if (!literals.empty() && utf8_kept_as_is(conversion, bytes, static_cast<size_t>(n)) &&
            !holds_all(std::string_view(bytes, static_cast<size_t>(n)), literals))
            continue;
        convert_to_utf8_into(conversion, bytes, static_cast<size_t>(n), &line);
        // Through the thread's cache of compiled patterns; only whether the line matches counts.
        if (regex_matches_case(line.c_str(), regexp)) {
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
