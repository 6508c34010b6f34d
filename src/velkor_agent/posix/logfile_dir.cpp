/*
 * Lists directories and identifies files for rotated-log reading through POSIX calls. Both
 * identity functions fill the same fields through identity_of, so an open descriptor and a path
 * can be compared directly.
 */
#include <dirent.h>
#include <sys/stat.h>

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

namespace {

void identity_of(const struct stat& st, file_identity_t* id)
{
    id->device = static_cast<uint64_t>(st.st_dev);
    id->index = static_cast<uint64_t>(st.st_ino);
    // Seconds and nanoseconds join into one count: 2 s and 5 ns give 2000000005.
    id->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id->size = static_cast<uint64_t>(st.st_size);
}

}  // namespace

int file_identity(const char* path, file_identity_t* id)
{
    struct stat st;
    // stat follows symbolic links, so a link yields the identity of its target.
    if (stat(path, &st) != 0)
        return FAIL;
    identity_of(st, id);
    return SUCCEED;
}

int fd_identity(int fd, const char*, file_identity_t* id)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return FAIL;
    identity_of(st, id);
    return SUCCEED;
}
