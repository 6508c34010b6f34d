#pragma once

#include <cstddef>
#include <memory>

#include "vlkcommon/charset.h"

// The lines of a file in one pass: large reads into one buffer, split where read_line_encoded
// would split them. A line is looked for in the next line_size bytes (fewer only at the end
// of the file), so the pieces are those of read_line_encoded with a buffer of line_size:
// a line longer than that comes in pieces of line_size bytes, and a CR in the last unit of
// such a window ends the line even when an LF follows it. The file is read ahead by at most
// one buffer (line_size + read_size bytes) and never seeked, so a descriptor that cannot seek
// is read the same way.

// Bytes asked of each read once the buffer runs low.
constexpr size_t LINE_READER_READ_SIZE = size_t{256} << 10;

struct line_reader_t {
    int fd = -1;
    line_end_units_t units{};  // of the encoding, looked up once
    size_t line_size = 0;
    size_t read_size = 0;
    std::unique_ptr<char[]> buf;  // line_size + read_size bytes
    size_t begin = 0;             // the next line starts here
    size_t end = 0;               // bytes read so far end here
    bool at_end = false;          // a read gave 0: the file ends at end
};

// Sets the reader up on a descriptor positioned where the first line starts; the descriptor
// stays the caller's. read_size 0 takes LINE_READER_READ_SIZE.
void line_reader_init(line_reader_t* reader, int fd, const char* encoding, size_t line_size,
                      size_t read_size = 0);

// The next line, its line end included: *line points at its bytes in the reader's buffer,
// valid until the next call. The count as read_line_encoded gives it: 0 at end of file
// (also for fewer bytes than one unit of the encoding), -1 on a read error.
long long line_reader_next(line_reader_t* reader, const char** line);

// The bytes read ahead from the next line on, for a caller that looks for something across
// many lines at once: at least a window of line_size bytes (fewer only at the end of the
// file); *bytes points at them, valid until the next call. 0 at end of file, -1 on a read error.
long long line_reader_ahead(line_reader_t* reader, const char** bytes);

// Passes over the first count bytes of what line_reader_ahead gave, as if the lines they hold
// had been read: count must end at a line end the reader itself would split at.
void line_reader_skip(line_reader_t* reader, size_t count);
