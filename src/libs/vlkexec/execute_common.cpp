#include "vlkexec/execute_common.h"

#include <chrono>
#include <cstdarg>

#include "vlkcommon/alloc.h"
#include "vlkcommon/format.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/str_util.h"
#include "vlkexec/execute.h"
#include "vlklog/log.h"

const char* const EXECUTE_TIMEOUT_TEXT = "timeout while executing a shell script";

int64_t execute_clock_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int execute_read_output(execute_pipe_t* pipe, char* out, int64_t deadline_ms)
{
    // What comes past the kept bytes is read and dropped: a command blocked on a full pipe
    // would otherwise never end and only its time limit would stop it.
    char dropped[4096];
    size_t offset = 0;
    int ret = SUCCEED;
    for (;;) {
        // On every pass, not only when the pipe is quiet: a command that never pauses
        // must not run past its time.
        const int64_t left = deadline_ms - execute_clock_ms();
        if (left <= 0) {
            ret = TIMEOUT_ERROR;
            break;
        }
        const execute_pipe_state_t state = execute_wait_readable(pipe, left);
        if (state == execute_pipe_state_t::QUIET)
            continue;
        if (state == execute_pipe_state_t::ENDED)
            break;
        const bool full = offset == EXECUTE_MAX_OUTPUT_LEN;
        const int64_t got = full ? execute_read_some(pipe, dropped, sizeof(dropped))
                                 : execute_read_some(pipe, out + offset, EXECUTE_MAX_OUTPUT_LEN - offset);
        if (got < 0)
            break;
        if (!full)
            offset += static_cast<size_t>(got);
    }
    out[offset] = '\0';
    return ret;
}

int vlk_execute_wait(const char* command, char** output, char* error_buf, size_t error_size, int timeout)
{
    vlk_log(LOGLVL_DEBUG, "In %s() command:'%s'", __func__, command);
    // Emptied first, because a non-empty text after execute_run is what triggers the warning
    // below.
    if (error_size > 0)
        error_buf[0] = '\0';
    *output = static_cast<char*>(vlk_realloc(*output, EXECUTE_OUTPUT_SIZE));
    (*output)[0] = '\0';
    const int ret = execute_run(command, *output, error_buf, error_size, timeout);
    // execute_run returns this code without a text, so the message is filled in here and no
    // warning is logged.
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
