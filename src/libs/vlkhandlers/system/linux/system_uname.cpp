#include <sys/utsname.h>

#include <string>

#include "vlkcommon/result_codes.h"
#include "vlkhandlers/system/system_items.h"

// The line `uname -a` prints on a GNU system: kernel name, node name, release, version,
// machine and the operating system.
int system_uname_handler(const char*, const char*, unsigned, item_result_t* result)
{
    utsname u{};
    if (uname(&u) != 0)
        return HANDLER_FAIL;
    std::string text = u.sysname;
    const char* parts[] = {u.nodename, u.release, u.version, u.machine, "GNU/Linux"};
    for (const char* part : parts) {
        text += ' ';
        text += part;
    }
    set_result_str(result, text);
    return HANDLER_OK;
}
