#pragma once

#include <string>
#include <vector>

// What rotated-log reading needs from the platform: where a path splits into directory and
// file name, and the names in a directory.

// The separator of path components: a backslash on Windows, '/' on Linux.
char logfile_path_delimiter();

// Every entry name of directory (given with its trailing separator), "." and ".." included.
// FAIL with errno set when the listing cannot start; a failure to close the listing is
// logged as a warning and does not change the result.
int list_directory_names(const char* directory, std::vector<std::string>* names);
