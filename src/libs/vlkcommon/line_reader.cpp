#include "vlkcommon/line_reader.h"

#include <algorithm>
#include <cstring>

#include "vlkcommon/file_utf8.h"

void line_reader_init(line_reader_t* reader, int fd, const char* encoding, size_t line_size, size_t read_size)
{
    reader->fd = fd;
    reader->units = line_end_units_of(encoding);
    reader->line_size = std::max<size_t>(line_size, 1);
    reader->read_size = read_size != 0 ? read_size : LINE_READER_READ_SIZE;
    reader->buf.reset(new char[reader->line_size + reader->read_size]);
    reader->begin = 0;
    reader->end = 0;
    reader->at_end = false;
}

namespace {

// Makes sure a whole window of line_size bytes from begin is in the buffer, or the rest of the
// file when it is shorter. What is left of the buffer moves to its front first, so every read
// asks for at least read_size bytes.
bool fill_window(line_reader_t* reader)
{
    if (reader->end - reader->begin >= reader->line_size || reader->at_end)
        return true;
    const size_t kept = reader->end - reader->begin;
    std::memmove(reader->buf.get(), reader->buf.get() + reader->begin, kept);
    reader->begin = 0;
    reader->end = kept;
    const size_t capacity = reader->line_size + reader->read_size;
    while (reader->end < reader->line_size) {
        const long long got = read_utf8_fd(reader->fd, reader->buf.get() + reader->end, capacity - reader->end);
        if (got < 0)
            return false;
        if (got == 0) {
            reader->at_end = true;
            break;
        }
        reader->end += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

long long line_reader_next(line_reader_t* reader, const char** line)
{
    if (!fill_window(reader))
        return -1;
    const size_t window = std::min(reader->end - reader->begin, reader->line_size);
    if (window == 0)
        return 0;
    bool settled = false;
    const char* start = reader->buf.get() + reader->begin;
    const size_t count = encoded_line_length(start, window, reader->units, &settled);
    *line = start;
    reader->begin += count;
    return static_cast<long long>(count);
}

long long line_reader_ahead(line_reader_t* reader, const char** bytes)
{
    if (!fill_window(reader))
        return -1;
    *bytes = reader->buf.get() + reader->begin;
    return static_cast<long long>(reader->end - reader->begin);
}

void line_reader_skip(line_reader_t* reader, size_t count)
{
    reader->begin += std::min(count, reader->end - reader->begin);
}
