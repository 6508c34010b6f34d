#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velkor_agent/active_checks.h"

// Log file monitoring: one line per call from a remembered byte position, either of one file
// (log checks) or of a set of rotated files chosen by a file name pattern (logrt checks).
// Nothing is kept between calls: the caller stores the position after every line.

// Bytes read per call; a longer line comes back in pieces of this size.
constexpr size_t LOGFILE_LINE_SIZE = 65536;
// Longest directory of a rotated-log path in bytes, its terminator included: the longest path
// Windows opens (32,767 characters), so that a folder deep in a tree is followed too.
constexpr size_t LOGFILE_MAX_DIRECTORY = 32768;
// The candidate array of a logrt call grows by this many entries.
constexpr int LOGFILE_ALLOC_STEP = 64;

// Bytes at the start of a followed file that tell it from a truncated and rewritten one, and
// find the copy a copy-truncate rotation made of it.
constexpr size_t LOG_FOLLOW_HEAD_SIZE = 256;

// A file matching a logrt pattern: its name without the directory and its mtime.
struct logfile_entry_t {
    std::string filename;
    int mtime = 0;
};

// The next line of filename after *lastlogsize: SUCCEED with *value set and *lastlogsize
// moved past the line, SUCCEED with no value at the end of the file, or FAIL (logged) when
// the file cannot be read. With skip_old_data the reading starts at the current end.
int process_log(const char* filename, uint64_t* lastlogsize, std::optional<std::string>* value,
                const char* encoding, unsigned char skip_old_data);

// As process_log over the files in filename's directory whose names match its last part,
// a regular expression; *mtime names the file being read, and reading moves on to newer
// files when it ends. With follow, the file read is remembered by its identity: while the
// position stays the one it was remembered at, later calls find that file again whatever
// its name and finish it before the next newer one, and a truncated file is finished in its
// copy. Without it, or at any other position, the file is chosen by mtime alone.
int process_logrt(const char* filename, uint64_t* lastlogsize, int* mtime, std::optional<std::string>* value,
                  const char* encoding, unsigned char skip_old_data, log_follow_t* follow = nullptr);

// Splits a rotated-log path at the rightmost separator whose left part is an existing
// directory: the directory keeps the separator, the format is the rest.
int split_filename(const char* filename, std::string* directory, std::string* format);

// part1 = text up to and including *del, part2 = the rest; FAIL when del is outside the
// text or its last character.
int split_string(const char* text, const char* del, std::string* part1, std::string* part2);

// Inserts a copy of filename ordered by mtime, oldest first, equal mtimes in descending byte
// order of the name; a name already present is not added again.
void add_logfile(std::vector<logfile_entry_t>* logfiles, int* logfiles_alloc, int* logfiles_num,
                 const char* filename, int mtime);

void free_logfiles(std::vector<logfile_entry_t>* logfiles, int* logfiles_alloc, int* logfiles_num);

// Where reading continues among ordered candidates for a stored mtime: the index into
// logfiles (which must not be empty).
int choose_logfile(const std::vector<logfile_entry_t>& logfiles, int mtime, unsigned char skip_old_data);

// Makes the active checks read log and logrt checks with the functions above.
void install_log_readers();

// Ends the pass of a check on this thread: the file a pass kept open is closed.
void end_log_pass();
