#include <dirent.h>

#include <cerrno>

#include "velkor_agent/logfile_dir.h"
#include "vlkcommon/result_codes.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"

char logfile_path_delimiter()
{
    return '/';
}

int list_directory_names(const char* directory, std::vector<std::string>* names)
{
    DIR* dir = opendir(directory);
    if (dir == nullptr)
        return FAIL;
    while (const dirent* entry = readdir(dir))
        names->emplace_back(entry->d_name);
    if (closedir(dir) != 0)
        vlk_log(LOGLVL_WARNING, "cannot close the find directory handle: %s", errno_text(errno));
    return SUCCEED;
}
