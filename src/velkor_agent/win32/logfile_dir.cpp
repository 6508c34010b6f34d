#include <io.h>

#include <cerrno>
#include <cstdint>

#include "velkor_agent/logfile_dir.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/unique_handle.h"
#include "vlkcommon/win32/wide.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"

namespace {

// A listing of the C runtime's _wfindfirst64.
struct find_handle_traits {
    using value_type = intptr_t;
    static constexpr value_type empty() { return -1; }
    static bool is_valid(value_type v) { return v != -1; }
    static void close(value_type v) { _findclose(v); }
};

}  // namespace

char logfile_path_delimiter()
{
    return '\\';
}

int list_directory_names(const char* directory, std::vector<std::string>* names)
{
    const std::wstring pattern = to_wide(std::string(directory) + "*");
    _wfinddata64_t found;
    unique_handle_t<find_handle_traits> listing(_wfindfirst64(pattern.c_str(), &found));
    if (!listing) {
        // An empty directory still lists: "no more files" is not a failure to start.
        if (errno == ENOENT)
            return SUCCEED;
        return FAIL;
    }
    do {
        names->push_back(from_wide(found.name));
    } while (_wfindnext64(listing.get(), &found) == 0);
    if (_findclose(listing.release()) != 0)
        vlk_log(LOGLVL_WARNING, "cannot close the find directory handle: %s", errno_text(errno));
    return SUCCEED;
}
