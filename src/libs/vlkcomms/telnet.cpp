/*
 * Looks for a login prompt by reading a telnet connection one byte at a time. telnet_test_login
 * calls telnet_read repeatedly; each call drains the input until it pauses, answers option
 * requests on the way and appends data bytes to a buffer whose fill state is shared through left
 * and offset. After a pause the login test checks whether the text so far ends with a colon. A
 * read first waits at most 100 ms, so the deadline is checked regularly even when the server is
 * silent.
 */
#include "vlkcomms/telnet.h"

#include <cctype>
#include <vector>

#include "vlkcomms/socket_platform.h"
#include "vlkcommon/result_codes.h"
#include "vlklog/error_text.h"
#include "vlklog/log.h"

namespace {

constexpr int TELNET_WAIT_MS = 100;

// Logs the result and hands it back, so that one return statement does both.
int end_of(const char* name, int result)
{
    vlk_log(LOGLVL_DEBUG, "End of %s():%d", name, result);
    return result;
}

void log_socket_error(const char* name)
{
    // Fetched before the logging, which may run system calls that replace it.
    const int error = vlk_socket_last_error();
    vlk_log(LOGLVL_DEBUG, "%s() rc:%d errno:%d error:[%s]", name, -1, error,
            system_error_text(static_cast<unsigned long>(error)));
}

// The byte after an IAC: read again while nothing came, until the deadline.
int read_command_byte(vlk_sock_handle_t socket, unsigned char* c, telnet_deadline_t deadline)
{
    for (;;) {
        const int rc = telnet_socket_read(socket, c, 1);
        // A byte (1) and a failure (-1) both end the loop; only an empty wait (0) tries again.
        if (rc != 0)
            return rc;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
    }
}

void store(char* buffer, size_t* left, size_t* offset, unsigned char c)
{
    // With a full buffer the byte is dropped but the caller reads on, so option requests still get
    // their answers.
    if (*left == 0)
        return;
    buffer[(*offset)++] = static_cast<char>(c);
    (*left)--;
}

} // namespace

int telnet_waitsocket(vlk_sock_handle_t socket, int mode)
{
    vlk_log(LOGLVL_DEBUG, "In %s()", "telnet_waitsocket");
    const int rc = vlk_sock_wait(socket, mode == WAIT_FOR_READ ? WAIT_READABLE : WAIT_WRITABLE, TELNET_WAIT_MS);
    return end_of("telnet_waitsocket", rc == SUCCEED ? 1 : rc == TIMEOUT_ERROR ? 0 : -1);
}

// The socket stays blocking: a read happens only once the wait said that data (or the end of
// the stream) is there, which is what a non-blocking read followed by a wait comes to.
int telnet_socket_read(vlk_sock_handle_t socket, void* buffer, size_t size)
{
    vlk_log(LOGLVL_DEBUG, "In %s()", "telnet_socket_read");
    const int ready = telnet_waitsocket(socket, WAIT_FOR_READ);
    // recv is skipped here because it could block; 0 and -1 pass through unchanged.
    if (ready != 1)
        return end_of("telnet_socket_read", ready);
    const long long n = vlk_sock_recv(socket, buffer, size);
    if (n < 0)
        log_socket_error("telnet_socket_read");
    // A recv result of 0 means the peer closed. It becomes -1 because 0 already stands for a
    // pause.
    return end_of("telnet_socket_read", n <= 0 ? -1 : static_cast<int>(n));
}

int telnet_socket_write(vlk_sock_handle_t socket, const void* buffer, size_t size)
{
    vlk_log(LOGLVL_DEBUG, "In %s()", "telnet_socket_write");
    const long long n = vlk_sock_send(socket, buffer, size);
    if (n < 0)
        log_socket_error("telnet_socket_write");
    return end_of("telnet_socket_write", n < 0 ? -1 : static_cast<int>(n));
}

// Suppress go-ahead (3) gets a yes, other options a no: DO 3 is answered with WILL 3, WILL 1 with
// DONT 1.
unsigned char telnet_reply(unsigned char command, unsigned char option)
{
    const bool sga = option == TELNET_OPT_SGA;
    switch (command) {
    case TELNET_WILL:
        return sga ? TELNET_DO : TELNET_DONT;
    case TELNET_DO:
        return sga ? TELNET_WILL : TELNET_WONT;
    case TELNET_WONT:
        return TELNET_DONT;
    default:
        return TELNET_WONT;
    }
}

int telnet_read(vlk_sock_handle_t socket, char* buffer, size_t* left, size_t* offset, telnet_deadline_t deadline)
{
    vlk_log(LOGLVL_DEBUG, "In %s()", "telnet_read");
    int rc;
    unsigned char c1;
    while ((rc = telnet_socket_read(socket, &c1, 1)) > 0) {
        // A server that talks without a pause would otherwise keep this loop going for ever.
        if (std::chrono::steady_clock::now() >= deadline)
            return end_of("telnet_read", -1);
        vlk_log(LOGLVL_DEBUG, "%s() c1:[%x=%c]", "telnet_read", c1, std::isprint(c1) ? c1 : ' ');
        if (c1 != TELNET_IAC) {
            store(buffer, left, offset, c1);
            continue;
        }
        unsigned char c2;
        if (read_command_byte(socket, &c2, deadline) < 0)
            return end_of("telnet_read", -1);
        vlk_log(LOGLVL_DEBUG, "%s() c2:%x", "telnet_read", c2);
        // A doubled IAC stands for one data byte of value 255.
        if (c2 == TELNET_IAC) {
            store(buffer, left, offset, TELNET_IAC);
        } else if (c2 >= TELNET_WILL) {
            // Only 251 to 254 get here, since 255 was handled above; an option byte follows each
            // of these commands.
            unsigned char c3;
            if (read_command_byte(socket, &c3, deadline) < 0)
                return end_of("telnet_read", -1);
            vlk_log(LOGLVL_DEBUG, "%s() c3:%x", "telnet_read", c3);
            const unsigned char answer[3] = {TELNET_IAC, telnet_reply(c2, c3), c3};
            for (const unsigned char byte : answer)
                telnet_socket_write(socket, &byte, 1);
        }
        // Other command bytes carry nothing to keep.
    }
    return end_of("telnet_read", rc);
}

int telnet_test_login(vlk_sock_handle_t socket, telnet_deadline_t deadline)
{
    vlk_log(LOGLVL_DEBUG, "In %s()", "telnet_test_login");
    std::vector<char> storage(TELNET_LOGIN_BUFFER_SIZE);
    char* buffer = storage.data();
    size_t left = storage.size();
    size_t offset = 0;
    int rc;
    // The server may talk for ever without a prompt, or say nothing: the deadline ends the wait.
    while ((rc = telnet_read(socket, buffer, &left, &offset, deadline)) != -1) {
        // Tested only once the input pauses, so a colon in the middle of a banner does not end the
        // wait. "login: " passes, as trailing blanks are skipped.
        if (last_non_blank_char(buffer, offset) == ':')
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            rc = -1;
            break;
        }
    }
    // The folded text serves only the log line; the prompt test above worked on the raw bytes.
    offset = telnet_fold_line_ends(buffer, offset);
    vlk_log(LOGLVL_DEBUG, "%s() login prompt:'%.*s'", "telnet_test_login", static_cast<int>(offset), buffer);
    const int result = rc == -1 ? FAIL : SUCCEED;
    vlk_log(LOGLVL_DEBUG, "End of %s():%s", "telnet_test_login", result == SUCCEED ? "SUCCEED" : "FAIL");
    return result;
}

size_t telnet_fold_line_ends(char* buffer, size_t length)
{
    // out never gets ahead of i, because a step writes at most one byte for the one or two it
    // reads, so no unread byte is overwritten. "a", CR, LF, "b", CR, NUL, "c" becomes "a", LF,
    // "b", "c".
    size_t out = 0;
    for (size_t i = 0; i < length; i++) {
        const char c = buffer[i];
        const bool has_next = i + 1 < length;
        if (c == '\r' && has_next && buffer[i + 1] == '\n') {
            buffer[out++] = '\n';
            i++;
        } else if (c == '\n' && has_next && buffer[i + 1] == '\r') {
            buffer[out++] = '\n';
            i++;
        } else if (c == '\r' && has_next && buffer[i + 1] == '\0') {
            i++;
        } else if (c == '\r') {
            buffer[out++] = '\n';
        } else {
            buffer[out++] = c;
        }
    }
    return out;
}

char last_non_blank_char(const char* buffer, size_t length)
{
    while (length > 0 && buffer[length - 1] == ' ')
        length--;
    return length > 0 ? buffer[length - 1] : '\0';
}
