#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Windows opens a path longer than its classic limit (MAX_PATH, 260 characters with the
// terminator) only in the "\\?\" form, which it takes as it stands: no "/" for "\", no "." or
// "..". Every absolute path the agent opens, lists or stats goes through here first.

// Paths of this many UTF-16 characters or more need the long form.
constexpr std::size_t CLASSIC_PATH_LIMIT = 260;
// The longest path Windows opens, in UTF-16 characters, the prefix included.
constexpr std::size_t LONG_PATH_LIMIT = 32767;

// An absolute path ("C:\..." or "\\server\share\...") of CLASSIC_PATH_LIMIT characters or more
// becomes "\\?\C:\..." or "\\?\UNC\server\share\...", after "/" became "\", repeated separators
// were merged and "." and ".." were resolved (".." stops at the drive or the share); a trailing
// separator stays. Any other path (a shorter one, a relative one, a device or "\\?\" path)
// comes back as it was.
std::u16string long_path_form(std::u16string_view path);

// A UTF-8 path as the wide Windows calls take it: converted, and in its long form when it needs one.
std::wstring to_wide_path(const char* utf8);
std::wstring to_wide_path(const std::string& utf8);
