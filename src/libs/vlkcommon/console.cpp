/*
 * Formats error lines for standard error, prefixed with program_name and the calling thread's id;
 * set_program_name replaces the default name, and no lock guards these shared buffers.
 */
#include "vlkcommon/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

char program_name[256] = "velkor_agentd";
char service_name[NAME_BUFFER_SIZE] = "Velkor Agent";
char event_source_name[NAME_BUFFER_SIZE] = "Velkor Agent";

void set_program_name(const char* argv0)
{
    if (argv0 == nullptr)
        return;
    const char* name = argv0;
    for (const char* p = argv0; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    // Names longer than 255 bytes are cut; a path ending in a separator gives an empty name.
    std::snprintf(program_name, sizeof(program_name), "%s", name);
}

void console_error(const char* format, ...)
{
    std::fprintf(stderr, "%s [%li]: ", program_name, current_thread_id());
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}
