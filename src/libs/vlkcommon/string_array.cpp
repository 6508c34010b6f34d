/*
 * Keeps a growable array of owned strings closed by a null pointer; no length is stored, so each
 * addition walks the array first.
 */
#include "vlkcommon/string_array.h"

#include "vlkcommon/alloc.h"

void string_array_init(char*** arr)
{
    *arr = static_cast<char**>(vlk_malloc(nullptr, sizeof(char*)));
    (*arr)[0] = nullptr;
}

void string_array_add(char*** arr, const char* text)
{
    // A null array counts as empty; count + 2 covers the new string and the closing null.
    const size_t count = *arr != nullptr ? string_array_count(*arr) : 0;
    *arr = static_cast<char**>(vlk_realloc(*arr, (count + 2) * sizeof(char*)));
    (*arr)[count] = vlk_strdup(nullptr, text);
    (*arr)[count + 1] = nullptr;
}

size_t string_array_count(char* const* arr)
{
    size_t count = 0;
    while (arr[count] != nullptr)
        count++;
    return count;
}

void string_array_free(char*** arr)
{
    if (*arr == nullptr)
        return;
    for (char** p = *arr; *p != nullptr; p++)
        std::free(*p);
    vlk_free(*arr);
}
