#include "vlkexec/execute_common.h"

#include <chrono>
#include <cstdarg>

#include "vlkcommon/alloc.h"
#include "vlkcommon/format.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/str_util.h"
#include "vlklog/log.h"

const char* const EXECUTE_TIMEOUT_TEXT = "timeout while executing a shell script";

int64_t execute_clock_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int execute_finish(int ret, char** output, char* error_buf, size_t error_size)
{
    if (ret == TIMEOUT_ERROR) {
        if (error_size > 0)
            copy_bounded(error_buf, EXECUTE_TIMEOUT_TEXT, error_size);
    } else if (error_size > 0 && error_buf[0] != '\0') {
        vlk_log(LOGLVL_WARNING, "%s", error_buf);
    }
    if (ret != SUCCEED)
        vlk_free(*output);
    vlk_log(LOGLVL_DEBUG, "End of vlk_execute_wait():%s", result_code_name(ret));
    return ret;
}

void execute_error(char* error_buf, size_t error_size, const char* format, ...)
{
    if (error_size == 0)
        return;
    va_list args;
    va_start(args, format);
    vformat_bounded(error_buf, error_size, format, args);
    va_end(args);
}
