#pragma once

#include <cstddef>

// A heap array of heap strings ended by a null pointer; an empty array is one null entry.

void string_array_init(char*** arr);

// Appends a copy of text, keeping the terminating null entry.
void string_array_add(char*** arr, const char* text);

// Number of strings before the terminating null entry.
size_t string_array_count(char* const* arr);

// Frees every string and the array, and clears *arr.
void string_array_free(char*** arr);
