#include "vlkcommon/win32/long_path.h"

#include <vector>

#include "vlkcommon/utf16.h"

namespace {

bool is_separator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

bool is_drive_letter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The component that starts at `pos` (up to the next separator), and `pos` moved past it.
std::u16string_view next_component(std::u16string_view path, std::size_t* pos)
{
    const std::size_t start = *pos;
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end]))
        end++;
    *pos = end;
    return path.substr(start, end - start);
}

}  // namespace

std::u16string long_path_form(std::u16string_view path)
{
    if (path.size() < CLASSIC_PATH_LIMIT)
        return std::u16string(path);

    std::u16string prefixed;
    std::size_t pos = 0;
    if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == u':' && is_separator(path[2])) {
        prefixed = u"\\\\?\\";
        prefixed += path.substr(0, 2);
        pos = 3;
    } else if (is_separator(path[0]) && is_separator(path[1])) {
        // "\\?\" and "\\.\" are already taken as they stand; "\\server" alone names no folder.
        if ((path[2] == u'?' || path[2] == u'.') && is_separator(path[3]))
            return std::u16string(path);
        pos = 2;
        const std::u16string_view server = next_component(path, &pos);
        if (pos < path.size())
            pos++;
        const std::u16string_view share = next_component(path, &pos);
        if (server.empty() || share.empty())
            return std::u16string(path);
        prefixed = u"\\\\?\\UNC\\";
        prefixed += server;
        prefixed += u'\\';
        prefixed += share;
    } else {
        return std::u16string(path);
    }

    std::vector<std::u16string_view> parts;
    while (pos < path.size()) {
        if (is_separator(path[pos])) {
            pos++;
            continue;
        }
        const std::u16string_view part = next_component(path, &pos);
        if (part == u".")
            continue;
        if (part == u"..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }

    for (const std::u16string_view part : parts) {
        prefixed += u'\\';
        prefixed += part;
    }
    if (parts.empty() || is_separator(path.back()))
        prefixed += u'\\';
    return prefixed;
}

std::wstring to_wide_path(const char* utf8)
{
    const std::u16string path = long_path_form(utf8_to_utf16(utf8));
    return std::wstring(path.begin(), path.end());
}

std::wstring to_wide_path(const std::string& utf8)
{
    return to_wide_path(utf8.c_str());
}
