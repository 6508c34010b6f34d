#include <io.h>

#include <fcntl.h>

#include <cerrno>

#include "velkor_agent/logfile_dir.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/utf16.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"

char logfile_path_delimiter()
{
    return '\\';
}

int logfile_open_flags()
{
    return O_RDONLY | O_BINARY;
}

int list_directory_names(const char* directory, std::vector<std::string>* names)
{
    const std::string pattern = std::string(directory) + "*";
    const std::u16string wpattern = utf8_to_utf16(pattern.c_str());
    _wfinddata64_t found;
    const intptr_t handle = _wfindfirst64(reinterpret_cast<const wchar_t*>(wpattern.c_str()), &found);
    if (handle == -1) {
        // An empty directory still lists: "no more files" is not a failure to start.
        if (errno == ENOENT)
            return SUCCEED;
        return FAIL;
    }
    do {
        names->push_back(utf16_to_utf8(reinterpret_cast<const char16_t*>(found.name)));
    } while (_wfindnext64(handle, &found) == 0);
    if (_findclose(handle) != 0)
        vlk_log(LOGLVL_WARNING, "cannot close the find directory handle: %s", errno_text(errno));
    return SUCCEED;
}
