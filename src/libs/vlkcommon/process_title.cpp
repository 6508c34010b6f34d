/*
 * Ignores its argument without reading it, so a null title is accepted.
 */
#include "vlkcommon/process_title.h"

void set_process_title(const char* /*title*/)
{
}
