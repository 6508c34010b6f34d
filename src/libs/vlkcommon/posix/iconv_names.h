#pragma once

// The C library's iconv name for a Windows code page, or nullptr when this build has none.
// Shared by the UTF-16 conversion and the character-set reader so that both use one table.
const char* iconv_name_of(unsigned code_page);
