/*
 * Turns the kernel's memory table into byte figures. read_meminfo gathers the file's text in
 * pieces and hands it to parse_meminfo, which takes it line by line, finds the slot for a name
 * with field and fills it from line_bytes. meminfo_available then derives one usable figure from
 * the slots that were filled.
 */
#include "vlkcommon/meminfo.h"

#include <algorithm>
#include <string>

#include "vlkcommon/file_utf8.h"

namespace {

constexpr uint64_t KIB = 1024;
// The file is about 1.5 KiB; anything past this is no meminfo the agent knows.
constexpr size_t MEMINFO_MAX_SIZE = 64 * 1024;

// The name must match exactly, so "SwapCached" is not taken for "Cached". The result points into
// *info.
std::optional<uint64_t>* field(meminfo_t* info, std::string_view name)
{
    if (name == "MemTotal")
        return &info->total;
    if (name == "MemFree")
        return &info->free;
    if (name == "MemAvailable")
        return &info->available;
    if (name == "Buffers")
        return &info->buffers;
    if (name == "Cached")
        return &info->cached;
    if (name == "SwapTotal")
        return &info->swap_total;
    if (name == "SwapFree")
        return &info->swap_free;
    return nullptr;
}

// The kibibytes after "Name:" in bytes, or empty when no number is there or it overflows.
std::optional<uint64_t> line_bytes(std::string_view rest)
{
    size_t i = rest.find_first_not_of(" \t");
    if (i == std::string_view::npos || rest[i] < '0' || rest[i] > '9')
        return std::nullopt;
    uint64_t kib = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; i++) {
        const uint64_t digit = static_cast<uint64_t>(rest[i] - '0');
        // Keeps kib * 10 + digit within UINT64_MAX / 1024 = 18014398509481983, so the final
        // multiplication cannot wrap.
        if (kib > (UINT64_MAX / KIB - digit) / 10)
            return std::nullopt;
        kib = kib * 10 + digit;
    }
    return kib * KIB;
}

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

} // namespace

meminfo_t parse_meminfo(std::string_view text)
{
    meminfo_t info;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::optional<uint64_t>* slot = field(&info, line.substr(0, colon));
        // A repeated name overwrites the earlier figure, even with empty when the later number
        // cannot be read.
        if (slot != nullptr)
            *slot = line_bytes(line.substr(colon + 1));
    }
    return info;
}

bool read_meminfo(const char* path, meminfo_t* info)
{
    unique_file_t fd(open_utf8(path));
    if (!fd)
        return false;
    std::string text;
    char buf[4096];
    // The size is checked before each read, so the text can pass the limit by up to 4095 bytes;
    // what was read by then is still parsed.
    while (text.size() < MEMINFO_MAX_SIZE) {
        const long long got = read_utf8_fd(fd.get(), buf, sizeof(buf));
        if (got < 0)
            return false;
        if (got == 0)
            break;
        text.append(buf, static_cast<size_t>(got));
    }
    *info = parse_meminfo(text);
    return true;
}

std::optional<uint64_t> meminfo_available(const meminfo_t& info)
{
    std::optional<uint64_t> available = info.available;
    // Free 100, buffers 20 and cached 30 give 150; with a total of 120 the cap below makes it 120.
    if (!available.has_value() && info.free.has_value())
        available = saturating_add(saturating_add(*info.free, info.buffers.value_or(0)), info.cached.value_or(0));
    if (available.has_value() && info.total.has_value())
        available = std::min(*available, *info.total);
    return available;
}
