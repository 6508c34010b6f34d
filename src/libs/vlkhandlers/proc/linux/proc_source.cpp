// Processes from /proc: one directory per process, read through the directory's descriptor so
// that each file costs one open.

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "vlkcommon/posix/fd_handle.h"
#include "vlkhandlers/proc/proc_items.h"

namespace {

constexpr const char* PROC_ROOT = "/proc";
// The kernel keeps 15 characters of a command name; a name that long may have been cut.
constexpr size_t COMM_MAX = 15;
constexpr size_t FILE_BUFFER_SIZE = 4096;

struct linux_process_t {
    int proc_fd;
    const char* pid;
    std::map<unsigned long, std::string>* accounts;  // owners looked up during this listing
};

// Reads a small file of the process's directory; false when it cannot be read.
bool read_proc_file(const linux_process_t* p, const char* file, std::string* text)
{
    char path[64];
    std::snprintf(path, sizeof(path), "%s/%s", p->pid, file);
    unique_fd_t fd(openat(p->proc_fd, path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    text->clear();
    char buf[FILE_BUFFER_SIZE];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text->append(buf, static_cast<size_t>(n));
    }
}

std::string_view base_name(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The full name of a command whose name the kernel cut: the executable's, or the first
// argument's, when it begins with the cut name.
bool full_name(const linux_process_t* p, std::string* name)
{
    char path[64];
    std::snprintf(path, sizeof(path), "%s/exe", p->pid);
    char target[4096];
    const ssize_t n = readlinkat(p->proc_fd, path, target, sizeof(target));
    std::string candidate;
    if (n > 0 && static_cast<size_t>(n) < sizeof(target)) {
        std::string_view link(target, static_cast<size_t>(n));
        constexpr std::string_view deleted = " (deleted)";
        if (link.size() > deleted.size() && link.substr(link.size() - deleted.size()) == deleted)
            link.remove_suffix(deleted.size());
        candidate = base_name(link);
    } else {
        std::string cmdline;
        if (!read_proc_file(p, "cmdline", &cmdline))
            return false;
        candidate = base_name(std::string_view(cmdline.c_str()));
    }
    if (candidate.size() <= name->size() || candidate.compare(0, name->size(), *name) != 0)
        return false;
    *name = candidate;
    return true;
}

bool linux_name(void* process, std::string* name)
{
    const auto* p = static_cast<const linux_process_t*>(process);
    if (!read_proc_file(p, "comm", name))
        return false;
    if (!name->empty() && name->back() == '\n')
        name->pop_back();
    if (name->size() == COMM_MAX)
        full_name(p, name);
    return true;
}

// A number field "Name:\t<value>..." of /proc/PID/status; false when it is missing.
bool status_field(const std::string& status, std::string_view field, int skip, unsigned long long* value)
{
    size_t at = 0;
    for (;;) {
        if (status.compare(at, field.size(), field) == 0)
            break;
        at = status.find('\n', at);
        if (at == std::string::npos)
            return false;
        at++;
    }
    const char* cursor = status.c_str() + at + field.size();
    for (int i = 0;; i++) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(cursor, &end, 10);
        if (end == cursor)
            return false;
        if (i == skip) {
            *value = v;
            return true;
        }
        cursor = end;
    }
}

bool linux_owner(void* process, std::string* owner)
{
    const auto* p = static_cast<const linux_process_t*>(process);
    std::string status;
    unsigned long long uid = 0;
    // The effective user, the one the process acts as: "Uid:" real, effective, saved, file system.
    if (!read_proc_file(p, "status", &status) || !status_field(status, "Uid:", 1, &uid))
        return false;
    auto known = p->accounts->find(static_cast<unsigned long>(uid));
    if (known != p->accounts->end()) {
        *owner = known->second;
        return true;
    }
    passwd entry{};
    passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buf, sizeof(buf), &found) == 0 && found != nullptr)
        *owner = found->pw_name;
    else
        *owner = std::to_string(uid);  // an account the system does not name
    p->accounts->emplace(static_cast<unsigned long>(uid), *owner);
    return true;
}

// Field n (from 1) of /proc/PID/stat, counted after the command name, which may hold blanks.
bool stat_field(const std::string& stat, int n, unsigned long long* value)
{
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    const char* cursor = stat.c_str() + close + 1;
    // Field 3 (the state letter) follows the name.
    for (int field = 3; field < n; field++) {
        cursor = std::strchr(cursor + 1, ' ');
        if (cursor == nullptr)
            return false;
    }
    char* end = nullptr;
    *value = std::strtoull(cursor, &end, 10);
    return end != cursor;
}

int linux_attribute(void* process, proc_attribute_t attribute, double* value)
{
    const auto* p = static_cast<const linux_process_t*>(process);
    std::string text;
    unsigned long long v = 0;
    switch (attribute) {
    case PROC_ATTR_VMSIZE:
    case PROC_ATTR_WKSET:
        if (!read_proc_file(p, "status", &text))
            return PROC_VALUE_GONE;
        // Kernel threads have no memory of their own: no such lines.
        if (!status_field(text, attribute == PROC_ATTR_VMSIZE ? "VmSize:" : "VmRSS:", 0, &v))
            v = 0;
        *value = static_cast<double>(v);
        return PROC_VALUE_OK;
    case PROC_ATTR_PF:
    case PROC_ATTR_KTIME:
    case PROC_ATTR_UTIME: {
        if (!read_proc_file(p, "stat", &text))
            return PROC_VALUE_GONE;
        if (attribute == PROC_ATTR_PF) {
            unsigned long long minor = 0, major = 0;
            if (!stat_field(text, 10, &minor) || !stat_field(text, 12, &major))
                return PROC_VALUE_GONE;
            *value = static_cast<double>(minor + major);
            return PROC_VALUE_OK;
        }
        if (!stat_field(text, attribute == PROC_ATTR_KTIME ? 15 : 14, &v))
            return PROC_VALUE_GONE;
        static const long ticks = sysconf(_SC_CLK_TCK);
        *value = static_cast<double>(v * 1000 / static_cast<unsigned long long>(ticks > 0 ? ticks : 100));
        return PROC_VALUE_OK;
    }
    case PROC_ATTR_IO_READ_B:
    case PROC_ATTR_IO_READ_OP:
    case PROC_ATTR_IO_WRITE_B:
    case PROC_ATTR_IO_WRITE_OP: {
        // Another user's counters can be read only with the right to trace that process:
        // such a process is skipped, as one that cannot be opened.
        if (!read_proc_file(p, "io", &text))
            return PROC_VALUE_GONE;
        const char* field = attribute == PROC_ATTR_IO_READ_B    ? "rchar:"
                            : attribute == PROC_ATTR_IO_READ_OP ? "syscr:"
                            : attribute == PROC_ATTR_IO_WRITE_B ? "wchar:"
                                                                : "syscw:";
        if (!status_field(text, field, 0, &v))
            return PROC_VALUE_GONE;
        *value = static_cast<double>(v);
        return PROC_VALUE_OK;
    }
    case PROC_ATTR_GDIOBJ:
    case PROC_ATTR_USEROBJ:
    case PROC_ATTR_IO_OTHER_B:
    case PROC_ATTR_IO_OTHER_OP:
        // No GUI objects, and no count of I/O other than reads and writes, on Linux.
        return PROC_VALUE_UNSUPPORTED;
    }
    return PROC_VALUE_UNSUPPORTED;
}

bool linux_enumerate(bool (*visit)(void* context, void* process), void* context)
{
    DIR* dir = opendir(PROC_ROOT);
    if (dir == nullptr)
        return false;
    std::map<unsigned long, std::string> accounts;
    const int proc_fd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9' || std::strspn(name, "0123456789") != std::strlen(name))
            continue;
        linux_process_t process{proc_fd, name, &accounts};
        if (!visit(context, &process))
            break;
    }
    closedir(dir);
    return true;
}

} // namespace

const proc_source_t* platform_proc_source()
{
    static constexpr proc_source_t source{linux_enumerate, linux_name, linux_owner, linux_attribute};
    return &source;
}
