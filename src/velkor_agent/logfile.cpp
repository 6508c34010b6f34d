#include "velkor_agent/logfile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "velkor_agent/active_thread.h"
#include "velkor_agent/logfile_dir.h"
#include "vlkcommon/alloc.h"
#include "vlkcommon/charset.h"
#include "vlkcommon/file_utf8.h"
#include "vlkcommon/regex.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/thread_slot.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"

namespace {

struct file_info_t {
    uint64_t size = 0;
    int mtime = 0;
    bool is_dir = false;
    bool is_regular = false;
};

int file_info(const char* path, file_info_t* info)
{
    stat_utf8_t st;
    if (stat_utf8(path, &st) != 0)
        return FAIL;
    info->size = static_cast<uint64_t>(st.size);
    info->mtime = static_cast<int>(st.mtime);
    info->is_dir = st.is_dir;
    info->is_regular = st.is_regular;
    return SUCCEED;
}

// The value handed on: the line in UTF-8 without its trailing line end and spaces.
std::string line_value(const char* bytes, long long count, const char* encoding)
{
    std::string text = convert_to_utf8_text(bytes, static_cast<size_t>(count), encoding);
    const size_t keep = text.find_last_not_of("\r\n ");
    text.resize(keep == std::string::npos ? 0 : keep + 1);
    return text;
}

bool directory_exists(const std::string& path)
{
    file_info_t info;
    return file_info(path.c_str(), &info) == SUCCEED && info.is_dir;
}

// The file one pass of a check reads, kept open from one line to the next with what was read
// of it ahead of the line handed on, so that a pass over many lines opens it once. The pass
// ends with end_log_pass: no descriptor outlives it, so a rotated or deleted file is never
// held open, and each pass sees the file as it is then.
struct pass_file_t {
    unique_file_t fd;
    bool rotated = false;  // read for a logrt check, whose key is the pattern
    std::string key;       // the file name of a log check, the pattern of a logrt check
    std::string path;
    file_identity_t id;    // as of the last read from the file
    std::string head;      // its first bytes as of the last read (logrt checks)
    uint64_t start = 0;    // the offset of bytes[0] in the file
    std::string bytes;     // the last read: up to LOGFILE_LINE_SIZE bytes from start
    uint64_t next = 0;     // where the line after the one handed on starts
};

// It hangs off a thread slot rather than a thread_local with a destructor, which the Windows
// toolchain may run after freeing its storage.
pass_file_t& pass_file()
{
    static thread_slot_t slot;
    static const int slot_made =
        thread_slot_create(&slot, [](void* value) { delete static_cast<pass_file_t*>(value); });
    if (slot_made != SUCCEED) {
        thread_local pass_file_t* fallback = new pass_file_t;
        return *fallback;
    }
    auto* pass = static_cast<pass_file_t*>(thread_slot_get(slot));
    if (pass == nullptr) {
        pass = new pass_file_t;
        thread_slot_set(slot, pass);
    }
    return *pass;
}

void close_pass(pass_file_t* pass)
{
    if (pass->fd && close_utf8_fd(pass->fd.release()) != 0)
        vlk_log(LOGLVL_WARNING, "cannot close file '%s': %s", pass->path.c_str(), errno_text(errno));
    pass->key.clear();
    pass->path.clear();
    pass->head.clear();
    pass->bytes.clear();
}

// The next line from what the pass has read already, when a fresh read at the same position
// could give no other (the line ends within it, or it holds a whole piece of
// LOGFILE_LINE_SIZE bytes): its length, or 0 when the file has to be read.
size_t buffered_line(const pass_file_t& pass, uint64_t position, const char* encoding)
{
    if (position < pass.start || position - pass.start >= pass.bytes.size())
        return 0;
    const size_t offset = static_cast<size_t>(position - pass.start);
    const size_t available = std::min(pass.bytes.size() - offset, LOGFILE_LINE_SIZE);
    bool settled = false;
    const size_t count = encoded_line_length(pass.bytes.data() + offset, available, encoding, &settled);
    return settled || available == LOGFILE_LINE_SIZE ? count : 0;
}

// Hands on the line of count bytes at *lastlogsize from the pass's read.
void take_line(pass_file_t* pass, size_t count, uint64_t* lastlogsize, std::optional<std::string>* value,
               const char* encoding)
{
    *value = line_value(pass->bytes.data() + (*lastlogsize - pass->start), static_cast<long long>(count), encoding);
    *lastlogsize += count;
    pass->next = *lastlogsize;
}

// Reads one line of the pass's file at *lastlogsize, keeping what follows it for the next
// call. The messages name the seek with the words of the caller (log and logrt word it
// differently).
int read_one_line(pass_file_t* pass, uint64_t* lastlogsize, std::optional<std::string>* value, const char* encoding,
                  const char* seek_format)
{
    const char* path = pass->path.c_str();
    if (seek_utf8_fd(pass->fd.get(), static_cast<int64_t>(*lastlogsize), SEEK_SET) == -1) {
        vlk_log(LOGLVL_WARNING, seek_format, (unsigned long long)*lastlogsize, path, errno_text(errno));
        return FAIL;
    }
    pass->bytes.resize(LOGFILE_LINE_SIZE);
    const long long nbytes = read_utf8_fd(pass->fd.get(), pass->bytes.data(), LOGFILE_LINE_SIZE);
    if (nbytes < 0) {
        pass->bytes.clear();
        vlk_log(LOGLVL_WARNING, "cannot read from '%s': %s", path, errno_text(errno));
        return FAIL;
    }
    pass->bytes.resize(static_cast<size_t>(nbytes));
    pass->start = *lastlogsize;
    pass->next = *lastlogsize;
    bool settled = false;
    const size_t count = encoded_line_length(pass->bytes.data(), pass->bytes.size(), encoding, &settled);
    if (count > 0)
        take_line(pass, count, lastlogsize, value, encoding);
    return SUCCEED;
}

// Makes fd, opened at path for the check of that key, the file of the pass.
// A logrt check's file comes with its identity and first bytes as they were read.
pass_file_t* adopt(unique_file_t* fd, bool rotated, const char* key, const std::string& path,
                   const file_identity_t& id = {}, const std::string& head = {})
{
    pass_file_t& pass = pass_file();
    close_pass(&pass);
    pass.fd = std::move(*fd);
    pass.rotated = rotated;
    pass.key = key;
    pass.path = path;
    pass.id = id;
    pass.head = head;
    return &pass;
}

// Listings of a directory per logrt call while files vanish during one.
constexpr int LOGFILE_LIST_ATTEMPTS = 3;
// Looks at a directory per listing while a rotation changes it; before each look after the
// first, a pause of 1, 2, 4 ... ms (31 ms in all), so that a rotation of many files in
// progress can end before the last look.
constexpr int LOGFILE_LISTING_LOOKS = 6;

const char* SEEK_FORMAT_LOG = "cannot set position to %llu for '%s': %s";
const char* SEEK_FORMAT_LOGRT = "cannot set position to %llu for file '%s': %s";

}  // namespace

int process_log(const char* filename, uint64_t* lastlogsize, std::optional<std::string>* value,
                const char* encoding, unsigned char skip_old_data)
{
    vlk_log(LOGLVL_DEBUG, "In %s() filename:'%s' lastlogsize:%llu", "process_log", filename,
            (unsigned long long)*lastlogsize);

    // The next line of the file the pass keeps open, while it holds more than was read of it.
    pass_file_t& pass = pass_file();
    if (pass.fd && !pass.rotated && skip_old_data == 0 && pass.key == filename && pass.next == *lastlogsize) {
        if (const size_t count = buffered_line(pass, *lastlogsize, encoding); count > 0) {
            take_line(&pass, count, lastlogsize, value, encoding);
            return SUCCEED;
        }
        if (fd_identity(pass.fd.get(), filename, &pass.id) == SUCCEED && pass.id.size > *lastlogsize)
            return read_one_line(&pass, lastlogsize, value, encoding, SEEK_FORMAT_LOG);
    }
    close_pass(&pass);

    file_info_t info;
    if (file_info(filename, &info) != SUCCEED) {
        vlk_log(LOGLVL_WARNING, "cannot stat '%s': %s", filename, errno_text(errno));
        return FAIL;
    }
    if (skip_old_data) {
        *lastlogsize = info.size;
        vlk_log(LOGLVL_DEBUG, "skipping existing filename:'%s' lastlogsize:%llu", filename,
                (unsigned long long)*lastlogsize);
    }
    // Smaller than where we were: truncated or replaced, so read it again from the start.
    if (info.size < *lastlogsize)
        *lastlogsize = 0;

    // Only a regular file: a FIFO would block this thread and a device never ends.
    unique_file_t fd(open_utf8(filename));
    if (!fd) {
        vlk_log(LOGLVL_WARNING, "cannot open '%s': %s", filename, errno_text(errno));
        return FAIL;
    }
    return read_one_line(adopt(&fd, false, filename, filename), lastlogsize, value, encoding, SEEK_FORMAT_LOG);
}

int split_string(const char* text, const char* del, std::string* part1, std::string* part2)
{
    vlk_log(LOGLVL_DEBUG, "In %s() str:'%s' del:'%s'", "split_string", text, del);

    const size_t len = std::strlen(text);
    if (len == 0 || del < text || del >= text + len - 1) {
        vlk_log(LOGLVL_DEBUG, "%s() cannot proceed: delimiter is out of range", "split_string");
        return FAIL;
    }
    const size_t cut = static_cast<size_t>(del - text) + 1;
    part1->assign(text, cut);
    part2->assign(text + cut);

    vlk_log(LOGLVL_DEBUG, "End of %s():%s part1:'%s' part2:'%s'", "split_string", result_code_name(SUCCEED),
            part1->c_str(), part2->c_str());
    return SUCCEED;
}

int split_filename(const char* filename, std::string* directory, std::string* format)
{
    vlk_log(LOGLVL_DEBUG, "In %s() filename:'%s'", "split_filename", filename != nullptr ? filename : "NULL");

    int ret = FAIL;
    if (filename == nullptr || *filename == '\0') {
        vlk_log(LOGLVL_DEBUG, "cannot split empty path");
        return FAIL;
    }

    const char delimiter = logfile_path_delimiter();
    for (const char* p = filename + std::strlen(filename) - 1; p >= filename; p--) {
        if (*p != delimiter)
            continue;
        vlk_log(LOGLVL_DEBUG, "%s() %s", "split_filename", filename);
        vlk_log(LOGLVL_DEBUG, "%s() %*s", "split_filename", static_cast<int>(p - filename) + 1, "^");

        if (split_string(filename, p, directory, format) != SUCCEED) {
            vlk_log(LOGLVL_DEBUG, "cannot split '%s'", filename);
            break;
        }
        if (directory->size() + 1 > LOGFILE_MAX_DIRECTORY) {
            vlk_log(LOGLVL_DEBUG, "cannot proceed: directory path is too long");
            directory->clear();
            format->clear();
            break;
        }
        // The C runtime of Windows does not stat a directory named with a trailing
        // backslash, hence the second try without it.
        if (directory_exists(*directory) || directory_exists(directory->substr(0, directory->size() - 1))) {
            ret = SUCCEED;
            break;
        }
        vlk_log(LOGLVL_DEBUG, "cannot find directory '%s'", directory->c_str());
        directory->clear();
        format->clear();
    }

    vlk_log(LOGLVL_DEBUG, "End of %s():%s directory:'%s' format:'%s'", "split_filename", result_code_name(ret),
            directory->c_str(), format->c_str());
    return ret;
}

void add_logfile(std::vector<logfile_entry_t>* logfiles, int* logfiles_alloc, int* logfiles_num,
                 const char* filename, int mtime)
{
    vlk_log(LOGLVL_DEBUG, "In %s() filename:'%s' mtime:%d", "add_logfile", filename, mtime);

    if (*logfiles_num == *logfiles_alloc) {
        *logfiles_alloc += LOGFILE_ALLOC_STEP;
        logfiles->reserve(static_cast<size_t>(*logfiles_alloc));
        vlk_log(LOGLVL_DEBUG, "%s() logfiles:%p logfiles_alloc:%d", "add_logfile",
                static_cast<void*>(logfiles->data()), *logfiles_alloc);
    }

    int i = 0;
    for (; i < *logfiles_num; i++) {
        const logfile_entry_t& entry = (*logfiles)[static_cast<size_t>(i)];
        if (entry.mtime < mtime)
            continue;
        if (entry.mtime > mtime)
            break;
        // Equal times: names in descending byte order, so app.log.2 comes before app.log.1
        // and the base name comes last.
        const int cmp = std::strcmp(filename, entry.filename.c_str());
        if (cmp < 0)
            continue;
        if (cmp == 0) {
            vlk_log(LOGLVL_DEBUG, "%s() file '%s' already added", "add_logfile", filename);
            vlk_log(LOGLVL_DEBUG, "End of %s()", "add_logfile");
            return;
        }
        break;
    }
    logfiles->insert(logfiles->begin() + i, logfile_entry_t{filename, mtime});
    (*logfiles_num)++;

    vlk_log(LOGLVL_DEBUG, "End of %s()", "add_logfile");
}

void free_logfiles(std::vector<logfile_entry_t>* logfiles, int* logfiles_alloc, int* logfiles_num)
{
    vlk_log(LOGLVL_DEBUG, "In %s() logfiles_num:%d", "free_logfiles", *logfiles_num);
    std::vector<logfile_entry_t>().swap(*logfiles);
    *logfiles_alloc = 0;
    *logfiles_num = 0;
    vlk_log(LOGLVL_DEBUG, "End of %s()", "free_logfiles");
}

int choose_logfile(const std::vector<logfile_entry_t>& logfiles, int mtime, unsigned char skip_old_data)
{
    const int n = static_cast<int>(logfiles.size());
    int i = skip_old_data ? n - 1 : 0;
    while (i < n && logfiles[static_cast<size_t>(i)].mtime < mtime)
        i++;
    // Among files of one time the last in order is the one being written.
    while (i + 1 < n && logfiles[static_cast<size_t>(i + 1)].mtime == logfiles[static_cast<size_t>(i)].mtime)
        i++;
    return i < n ? i : n - 1;
}

namespace {

// A candidate of a logrt call with what tells it from the others.
struct rt_file_t {
    std::string name;
    file_identity_t id;
};

bool same_file(const file_identity_t& a, uint64_t device, uint64_t index)
{
    return a.device == device && a.index == index;
}

// The first bytes of an open file, up to LOG_FOLLOW_HEAD_SIZE.
bool read_head(int fd, std::string* head)
{
    head->assign(LOG_FOLLOW_HEAD_SIZE, '\0');
    if (seek_utf8_fd(fd, 0, SEEK_SET) == -1)
        return false;
    size_t got = 0;
    while (got < head->size()) {
        const long long n = read_utf8_fd(fd, head->data() + got, head->size() - got);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    head->resize(got);
    return true;
}

// What a later call needs to find this file again at this position.
void remember(log_follow_t* follow, const std::string& name, const file_identity_t& id, const std::string& head,
              uint64_t lastlogsize, int mtime)
{
    follow->known = true;
    follow->name = name;
    follow->device = id.device;
    follow->index = id.index;
    follow->mtime_ns = id.mtime_ns;
    follow->lastlogsize = lastlogsize;
    follow->mtime = mtime;
    follow->head = head.substr(0, static_cast<size_t>(std::min<uint64_t>(head.size(), lastlogsize)));
}

// The names of a listing that match the format, sorted.
std::vector<std::string> matching_names(const std::vector<std::string>& names, const std::string& format)
{
    std::vector<std::string> matching;
    for (const std::string& name : names) {
        if (regex_matches_case(name.c_str(), format.c_str()))
            matching.push_back(name);
    }
    std::sort(matching.begin(), matching.end());
    return matching;
}

// Lists the candidates in the order add_logfile keeps (logfiles) and their identities (files,
// same order). *settled tells whether the listing was taken while no rotation changed the
// matching files (a listing raced by one can lack a file); the last of the looks is kept
// either way. Files that do not match the format are not looked at for that.
// FAIL when the directory cannot be listed.
int list_candidates(const std::string& directory, const std::string& format, std::vector<logfile_entry_t>* logfiles,
                    std::vector<rt_file_t>* files, bool* settled)
{
    int logfiles_alloc = 0;
    int logfiles_num = 0;
    for (int attempt = 1;; attempt++) {
        std::vector<std::string> names;
        if (list_directory_names(directory.c_str(), &names) != SUCCEED) {
            vlk_log(LOGLVL_DEBUG, "cannot get entries from '%s' directory: %s", directory.c_str(),
                    errno_text(errno));
            return FAIL;
        }
        vlk_log(LOGLVL_DEBUG, "we are in the Windows directory reading cycle");

        bool vanished = false;
        for (const std::string& name : names) {
            const std::string path = directory + name;
            file_info_t info;
            // Only a failed stat tells of a vanished name: errno is stale after one that
            // succeeded on a directory such as "." (on Windows it is left ENOENT by the split
            // of the path), and reading it then made every listing run three times.
            const bool stated = file_info(path.c_str(), &info) == SUCCEED;
            if (!stated || !info.is_regular) {
                vanished = vanished ||
                           (!stated && errno == ENOENT && regex_matches_case(name.c_str(), format.c_str()));
                vlk_log(LOGLVL_DEBUG, "cannot process read entry '%s'", path.c_str());
                continue;
            }
            if (regex_matches_case(name.c_str(), format.c_str())) {
                file_identity_t id;
                if (file_identity(path.c_str(), &id) != SUCCEED) {
                    vanished = vanished || errno == ENOENT;
                    vlk_log(LOGLVL_DEBUG, "cannot process read entry '%s'", path.c_str());
                    continue;
                }
                vlk_log(LOGLVL_DEBUG, "adding file '%s' to logfiles", path.c_str());
                add_logfile(logfiles, &logfiles_alloc, &logfiles_num, name.c_str(), info.mtime);
                files->push_back(rt_file_t{name, id});
            } else {
                vlk_log(LOGLVL_DEBUG, "'%s' does not match '%s'", path.c_str(), format.c_str());
            }
        }
        // A name that vanished between the listing and its stat, or one file seen under two
        // names, means a rotation ran while the directory was listed: the listing mixes the
        // names of before and after, and the stored mtime may then name the wrong file (its
        // successor already under the old name), so the directory is listed again.
        for (size_t i = 0; i < files->size() && !vanished; i++) {
            for (size_t j = i + 1; j < files->size() && !vanished; j++)
                vanished = same_file((*files)[i].id, (*files)[j].id.device, (*files)[j].id.index);
        }
        // So does a second listing with other matching names. A listing taken in the middle
        // of a rotation can lack a name (app.log.2 between the renames of app.log.2 and
        // app.log.1) while every name it has is filled again by the time it is looked at: the
        // file under the missing name would be passed over as if it had never been there.
        if (!vanished) {
            std::vector<std::string> again;
            vanished = list_directory_names(directory.c_str(), &again) != SUCCEED ||
                       matching_names(names, format) != matching_names(again, format);
        }
        *settled = !vanished;
        if (!vanished || attempt == LOGFILE_LISTING_LOOKS)
            break;
        free_logfiles(logfiles, &logfiles_alloc, &logfiles_num);
        files->clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(1 << (attempt - 1)));
    }
    return SUCCEED;
}

// The candidate with that identity, or -1.
int index_of(const std::vector<rt_file_t>& files, const std::vector<int>& order, uint64_t device, uint64_t index)
{
    for (size_t k = 0; k < order.size(); k++) {
        if (same_file(files[static_cast<size_t>(order[k])].id, device, index))
            return static_cast<int>(k);
    }
    return -1;
}

// Opens a candidate and checks that it is still the file that was listed under that name.
// FAIL (logged) when it cannot be opened; SUCCEED with no descriptor when it was renamed since.
int open_candidate(const std::string& path, const file_identity_t& listed, unique_file_t* fd, file_identity_t* id)
{
    unique_file_t opened(open_utf8(path.c_str()));
    if (!opened) {
        if (errno == ENOENT)
            return SUCCEED;
        vlk_log(LOGLVL_WARNING, "cannot open '%s': %s", path.c_str(), errno_text(errno));
        return FAIL;
    }
    if (fd_identity(opened.get(), path.c_str(), id) != SUCCEED || !same_file(*id, listed.device, listed.index))
        return SUCCEED;
    *fd = std::move(opened);
    return SUCCEED;
}

void close_candidate(unique_file_t* fd, const std::string& path)
{
    if (*fd && close_utf8_fd(fd->release()) != 0)
        vlk_log(LOGLVL_WARNING, "cannot close file '%s': %s", path.c_str(), errno_text(errno));
}

constexpr int FOLLOW_RENAMED = 2;

int64_t whole_seconds(int64_t ns)
{
    return ns >= 0 ? ns / 1000000000 : (ns + 1) / 1000000000 - 1;
}

// The next line of the remembered file while it is still under the name it was last read
// by and holds more than was read of it: no listing is needed for that. false when the
// listing has to decide.
bool read_remembered(const char* key, const std::string& directory, uint64_t* lastlogsize, int* mtime,
                     std::optional<std::string>* value, const char* encoding, log_follow_t* follow, int* ret)
{
    const std::string path = directory + follow->name;
    file_identity_t id;
    std::string head;
    // Nothing read of it yet: copies made of it meanwhile come first, which takes the listing.
    if (*lastlogsize == 0)
        return false;
    unique_file_t fd(open_utf8(path.c_str()));
    if (!fd || fd_identity(fd.get(), path.c_str(), &id) != SUCCEED || !same_file(id, follow->device, follow->index) ||
        id.size <= *lastlogsize || !read_head(fd.get(), &head) ||
        head.compare(0, follow->head.size(), follow->head) != 0)
        return false;
    *ret = read_one_line(adopt(&fd, true, key, path, id, head), lastlogsize, value, encoding, SEEK_FORMAT_LOGRT);
    if (*ret == SUCCEED) {
        *mtime = static_cast<int>(whole_seconds(id.mtime_ns));
        remember(follow, follow->name, id, head, *lastlogsize, *mtime);
    }
    return true;
}

// The next line of the followed file from the file the pass keeps open, while it is still the
// one followed at this position and holds more than was read of it: neither the directory nor
// the file's name is looked at again. false when the caller has to decide.
bool read_pass_file(const char* key, uint64_t* lastlogsize, int* mtime, std::optional<std::string>* value,
                    const char* encoding, unsigned char skip_old_data, log_follow_t* follow)
{
    pass_file_t& pass = pass_file();
    if (!pass.fd || !pass.rotated || pass.key != key || follow == nullptr || !follow->known || skip_old_data != 0 ||
        follow->lastlogsize != *lastlogsize || follow->mtime != *mtime || *lastlogsize == 0 ||
        pass.next != *lastlogsize || !same_file(pass.id, follow->device, follow->index))
        return false;
    if (const size_t count = buffered_line(pass, *lastlogsize, encoding); count > 0) {
        take_line(&pass, count, lastlogsize, value, encoding);
        remember(follow, follow->name, pass.id, pass.head, *lastlogsize, *mtime);
        return true;
    }
    // Read on where the file still is that file, has grown past the position and starts as it did.
    file_identity_t id;
    std::string head;
    if (fd_identity(pass.fd.get(), pass.path.c_str(), &id) != SUCCEED || !same_file(id, follow->device, follow->index) ||
        id.size <= *lastlogsize || !read_head(pass.fd.get(), &head) ||
        head.compare(0, follow->head.size(), follow->head) != 0)
        return false;
    pass.id = id;
    pass.head = head;
    // A failed read is left to the caller, which opens the file again and reports it.
    const uint64_t position = *lastlogsize;
    if (read_one_line(&pass, lastlogsize, value, encoding, SEEK_FORMAT_LOGRT) != SUCCEED) {
        *lastlogsize = position;
        value->reset();
        return false;
    }
    *mtime = static_cast<int>(whole_seconds(id.mtime_ns));
    remember(follow, follow->name, id, head, *lastlogsize, *mtime);
    return true;
}

// Whether n bytes at offset read the same in two open files.
bool same_bytes(int fd, int other_fd, uint64_t offset, size_t n)
{
    std::string a(n, '\0');
    std::string b(n, '\0');
    for (auto [file, bytes] : {std::pair<int, std::string*>{fd, &a}, {other_fd, &b}}) {
        if (seek_utf8_fd(file, static_cast<int64_t>(offset), SEEK_SET) == -1)
            return false;
        size_t got = 0;
        while (got < n) {
            const long long r = read_utf8_fd(file, bytes->data() + got, n - got);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
    }
    return a == b;
}

// How a newer candidate stands to the file read up to its end at `end` (open as fd).
enum class copy_relation_t {
    other,
    copy_of_it,   // the same bytes, and no more of them: a copy (or one being made)
    copied_from,  // the same bytes and more: the file it is a copy of, grown since
};

// Compared where a copy would agree: the first bytes, and the last bytes the two have in
// common, LOG_FOLLOW_HEAD_SIZE of each.
copy_relation_t relation_of(int fd, uint64_t end, const std::string& directory, const rt_file_t& candidate)
{
    const std::string path = directory + candidate.name;
    unique_file_t other;
    file_identity_t id;
    if (fd < 0 || open_candidate(path, candidate.id, &other, &id) != SUCCEED || !other)
        return copy_relation_t::other;
    const uint64_t common = std::min(end, id.size);
    const size_t head = static_cast<size_t>(std::min<uint64_t>(common, LOG_FOLLOW_HEAD_SIZE));
    const uint64_t tail_at = common > LOG_FOLLOW_HEAD_SIZE ? common - LOG_FOLLOW_HEAD_SIZE : 0;
    const bool same = same_bytes(fd, other.get(), 0, head) &&
                      same_bytes(fd, other.get(), tail_at, static_cast<size_t>(common - tail_at));
    close_candidate(&other, path);
    if (!same)
        return copy_relation_t::other;
    return id.size <= end ? copy_relation_t::copy_of_it : copy_relation_t::copied_from;
}

// Reading by identity. SUCCEED or FAIL as process_logrt, or FOLLOW_RENAMED when a file
// changed its name between the listing and its opening, the followed file is not listed, or a
// truncated file has no copy in the listing, so that the caller lists again (unless this was
// its last listing).
int follow_logrt(const char* key, const std::string& directory, const std::vector<rt_file_t>& files,
                 uint64_t* lastlogsize,
                 int* mtime, std::optional<std::string>* value, const char* encoding, log_follow_t* follow,
                 bool last_listing)
{
    // Oldest first by the time of the last write, to the nanosecond; equal times (a coarse
    // file system clock) in descending byte order of the name, as add_logfile orders them.
    std::vector<int> order(files.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = static_cast<int>(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const rt_file_t& fa = files[static_cast<size_t>(a)];
        const rt_file_t& fb = files[static_cast<size_t>(b)];
        if (fa.id.mtime_ns != fb.id.mtime_ns)
            return fa.id.mtime_ns < fb.id.mtime_ns;
        return fa.name > fb.name;
    });
    const int n = static_cast<int>(order.size());

    log_follow_t next = *follow;
    uint64_t position = *lastlogsize;
    int k = index_of(files, order, follow->device, follow->index);
    if (k < 0) {
        // Not listed: a listing raced by a rename can miss it without a sign, so it is looked
        // for again before it counts as gone.
        if (!last_listing)
            return FOLLOW_RENAMED;
        // The file is gone: on with the first one written after it, from its start.
        position = 0;
        for (k = 0; k < n && files[static_cast<size_t>(order[k])].id.mtime_ns <= follow->mtime_ns; k++) {
        }
        // Nothing newer: everything listed was read before it. The check stays where it is
        // rather than at the end of the newest listed: a directory read raced by a rename can
        // miss the file, and from an older file the next call would read it again from its
        // start as the one written after.
        if (k == n)
            return SUCCEED;
    }

    // Nothing read of it yet, and written since: a copy-truncate rotation may have copied it
    // away in the meantime, so the copies written after it was last seen come first.
    if (position == 0 && k > 0 && files[static_cast<size_t>(order[k])].id.mtime_ns != follow->mtime_ns) {
        for (int c = 0; c < k; c++) {
            if (files[static_cast<size_t>(order[c])].id.mtime_ns > follow->mtime_ns) {
                k = c;
                break;
            }
        }
    }

    int ret = SUCCEED;
    for (bool first = true;; first = false) {
        const rt_file_t& candidate = files[static_cast<size_t>(order[k])];
        const std::string path = directory + candidate.name;
        unique_file_t fd;
        file_identity_t id;
        if (open_candidate(path, candidate.id, &fd, &id) != SUCCEED)
            return FAIL;
        if (!fd)
            return FOLLOW_RENAMED;
        std::string head;
        if (!read_head(fd.get(), &head)) {
            vlk_log(LOGLVL_WARNING, "cannot read from '%s': %s", path.c_str(), errno_text(errno));
            return FAIL;
        }

        // The file being read was truncated, or truncated and written again: what it held is
        // in the copy when a copy-truncate rotation made one, else it is read again from its
        // start. After the copy come the newer ones: a later copy, then the truncated file,
        // whose truncation made it newer than any copy.
        const bool followed = first && same_file(id, follow->device, follow->index);
        if (followed && position > 0 &&
            (id.size < position || head.compare(0, follow->head.size(), follow->head) != 0)) {
            int copy = -1;
            for (int c = n - 1; c >= 0 && copy < 0; c--) {
                const rt_file_t& other = files[static_cast<size_t>(order[c])];
                if (c == k)
                    continue;
                unique_file_t other_fd;
                file_identity_t other_id;
                std::string other_head;
                const std::string other_path = directory + other.name;
                // Its size as it is now: the listing may have caught the copy half written.
                if (open_candidate(other_path, other.id, &other_fd, &other_id) == SUCCEED && other_fd &&
                    other_id.size >= position && read_head(other_fd.get(), &other_head) &&
                    other_head.compare(0, follow->head.size(), follow->head) == 0)
                    copy = c;
                close_candidate(&other_fd, other_path);
            }
            // Without a copy: the copy may have been made after the listing, so look again
            // before giving up. Then its copy is gone as well (the check came round too late
            // for it), but what was copied away after the file was last seen still comes
            // before what it holds now.
            int next = copy;
            if (next < 0) {
                if (!last_listing)
                    return FOLLOW_RENAMED;
                position = 0;
                for (int c = 0; c < k && next < 0; c++) {
                    if (files[static_cast<size_t>(order[c])].id.mtime_ns > follow->mtime_ns)
                        next = c;
                }
            }
            if (next >= 0) {
                vlk_log(LOGLVL_DEBUG, "'%s' was truncated: %s '%s'", path.c_str(),
                        copy >= 0 ? "finishing its copy" : "its copy is gone, on with",
                        files[static_cast<size_t>(order[next])].name.c_str());
                close_candidate(&fd, path);
                k = next;
                continue;
            }
        }

        if (id.size < position)
            position = 0;
        // Whole seconds, as the C runtime's stat gives them: the name may be another file's by now.
        *mtime = static_cast<int>(whole_seconds(id.mtime_ns));
        *lastlogsize = position;
        ret = read_one_line(adopt(&fd, true, key, path, id, head), lastlogsize, value, encoding, SEEK_FORMAT_LOGRT);
        if (ret != SUCCEED)
            return ret;
        remember(&next, candidate.name, id, head, *lastlogsize, *mtime);
        if (value->has_value())
            break;

        // At its end, on with the next newer one from its start; but a copy-truncate rotation
        // lists its copy beside the file it copied until it truncates it (and the file may
        // grow after the copy): a copy of this one holds nothing new and is passed over, and
        // the file this one is a copy of is read on from where this one ends.
        int after = k + 1;
        copy_relation_t relation = copy_relation_t::other;
        for (; after < n; after++) {
            const rt_file_t& newer = files[static_cast<size_t>(order[after])];
            relation = relation_of(pass_file().fd.get(), *lastlogsize, directory, newer);
            if (relation != copy_relation_t::copy_of_it)
                break;
            vlk_log(LOGLVL_DEBUG, "'%s' is a copy of '%s': nothing new in it", newer.name.c_str(),
                    candidate.name.c_str());
        }
        if (after >= n)
            break;
        position = relation == copy_relation_t::copied_from ? *lastlogsize : 0;
        k = after;
    }
    *follow = next;
    return ret;
}

}  // namespace

int process_logrt(const char* filename, uint64_t* lastlogsize, int* mtime, std::optional<std::string>* value,
                  const char* encoding, unsigned char skip_old_data, log_follow_t* follow)
{
    vlk_log(LOGLVL_DEBUG, "In %s() filename:'%s' lastlogsize:%llu mtime:%d", "process_logrt", filename,
            (unsigned long long)*lastlogsize, *mtime);

    if (read_pass_file(filename, lastlogsize, mtime, value, encoding, skip_old_data, follow)) {
        vlk_log(LOGLVL_DEBUG, "End of %s():%s", "process_logrt", result_code_name(SUCCEED));
        return SUCCEED;
    }
    close_pass(&pass_file());

    std::string directory;
    std::string format;
    if (split_filename(filename, &directory, &format) != SUCCEED) {
        vlk_log(LOGLVL_WARNING, "filename '%s' does not contain a valid directory and/or format", filename);
        vlk_log(LOGLVL_DEBUG, "End of %s():%s", "process_logrt", result_code_name(FAIL));
        return FAIL;
    }

    std::vector<logfile_entry_t> logfiles;
    std::vector<rt_file_t> files;
    int ret = FAIL;
    const bool by_identity = follow != nullptr && follow->known && skip_old_data == 0 &&
                             follow->lastlogsize == *lastlogsize && follow->mtime == *mtime;
    if (by_identity && read_remembered(filename, directory, lastlogsize, mtime, value, encoding, follow, &ret))
        goto out;
    for (int attempt = 1;; attempt++) {
        logfiles.clear();
        files.clear();
        bool settled = true;
        if (list_candidates(directory, format, &logfiles, &files, &settled) != SUCCEED) {
            vlk_log(LOGLVL_DEBUG, "End of %s():%s", "process_logrt", result_code_name(FAIL));
            return FAIL;
        }
        if (logfiles.empty())
            break;
        if (!by_identity)
            break;
        // A listing that a rotation kept changing can lack the very file to go on with:
        // nothing is read from it, and the next call lists again.
        if (!settled) {
            vlk_log(LOGLVL_DEBUG, "'%s' keeps changing while it is listed: trying again on the next call",
                    directory.c_str());
            ret = SUCCEED;
            goto out;
        }
        const uint64_t saved_lastlogsize = *lastlogsize;
        const int saved_mtime = *mtime;
        ret = follow_logrt(filename, directory, files, lastlogsize, mtime, value, encoding, follow,
                           attempt == LOGFILE_LIST_ATTEMPTS);
        if (ret != FOLLOW_RENAMED)
            goto out;
        *lastlogsize = saved_lastlogsize;
        *mtime = saved_mtime;
        value->reset();
        if (attempt == LOGFILE_LIST_ATTEMPTS) {
            // Rotating faster than it can be listed: try again on the next call.
            ret = SUCCEED;
            goto out;
        }
    }

    if (logfiles.empty()) {
        vlk_log(LOGLVL_WARNING, "there are no files matching '%s' in '%s'", format.c_str(), directory.c_str());
    } else {
        const int logfiles_num = static_cast<int>(logfiles.size());
        for (int i = choose_logfile(logfiles, *mtime, skip_old_data); i < logfiles_num; i++) {
            const std::string path = directory + logfiles[static_cast<size_t>(i)].filename;
            file_info_t info;
            if (file_info(path.c_str(), &info) != SUCCEED) {
                vlk_log(LOGLVL_WARNING, "cannot stat '%s': %s", path.c_str(), errno_text(errno));
                ret = FAIL;
                break;
            }
            if (skip_old_data) {
                *lastlogsize = info.size;
                vlk_log(LOGLVL_DEBUG, "skipping existing filename:'%s' lastlogsize:%llu", path.c_str(),
                        (unsigned long long)*lastlogsize);
            }
            *mtime = info.mtime;
            if (info.size < *lastlogsize)
                *lastlogsize = 0;

            unique_file_t fd(open_utf8(path.c_str()));
            if (!fd) {
                vlk_log(LOGLVL_WARNING, "cannot open '%s': %s", path.c_str(), errno_text(errno));
                ret = FAIL;
                break;
            }
            // What the next call needs to find this file again by its identity.
            file_identity_t id;
            std::string head;
            const bool identified = follow != nullptr && fd_identity(fd.get(), path.c_str(), &id) == SUCCEED &&
                                    read_head(fd.get(), &head);
            ret = read_one_line(identified ? adopt(&fd, true, filename, path, id, head) : adopt(&fd, true, "", path),
                                lastlogsize, value, encoding, SEEK_FORMAT_LOGRT);
            if (follow != nullptr) {
                *follow = log_follow_t{};
                if (ret == SUCCEED && identified)
                    remember(follow, logfiles[static_cast<size_t>(i)].filename, id, head, *lastlogsize, *mtime);
            }
            if (ret != SUCCEED || value->has_value() || i == logfiles_num - 1)
                break;
            // This one is read to its end and a newer one exists: go on there from its start.
            *lastlogsize = 0;
        }
    }

out:
    {
        int logfiles_alloc = static_cast<int>(logfiles.capacity());
        int logfiles_num = static_cast<int>(logfiles.size());
        free_logfiles(&logfiles, &logfiles_alloc, &logfiles_num);
    }
    vlk_log(LOGLVL_DEBUG, "End of %s():%s", "process_logrt", result_code_name(ret));
    return ret;
}

void install_log_readers()
{
    log_readers_t& readers = active_log_readers();
    readers.log = [](const log_check_params_t& params, unsigned char start_at_end, log_position_t* position,
                     log_read_t* out) {
        return process_log(params.path.c_str(), &position->lastlogsize, &out->text, params.encoding.c_str(),
                           start_at_end);
    };
    readers.logrt = [](const log_check_params_t& params, unsigned char start_at_end, log_position_t* position,
                       log_read_t* out) {
        return process_logrt(params.path.c_str(), &position->lastlogsize, &position->mtime, &out->text,
                             params.encoding.c_str(), start_at_end, &position->follow);
    };
    readers.end_pass = end_log_pass;
}

void end_log_pass()
{
    close_pass(&pass_file());
}
