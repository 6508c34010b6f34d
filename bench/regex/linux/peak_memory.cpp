#include "../peak_memory.h"

#include <cstdio>
#include <cstring>

// VmHWM starts again at exec; getrusage's ru_maxrss keeps the parent's peak across it.
size_t peak_memory_kib()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return 0;
    char line[256];
    size_t kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            std::sscanf(line + 6, "%zu", &kib);
            break;
        }
    }
    std::fclose(f);
    return kib;
}
