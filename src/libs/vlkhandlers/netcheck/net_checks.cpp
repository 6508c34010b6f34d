/*
 * Fetches web pages over plain HTTP and tests TCP ports to answer item keys. The web handlers have
 * take_web_params check host, path and port, then fetch_web_page sends one GET and reads the reply
 * through recv_peer_text; the handler turns that into text, a duration or a pattern match. The
 * port handler relies on tcp_expect_check without a greeting. Bad parameters fail the item,
 * whereas a failed connection still yields a value: EOF for text, 0 for numbers.
 */
#include "vlkhandlers/netcheck/net_checks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vlkcommon/numbers.h"
#include "vlkcommon/precise_time.h"
#include "vlkcommon/regex.h"
#include "vlkcommon/result_codes.h"
#include "vlkcommon/str_util.h"
#include "vlkcomms/comms.h"
#include "vlklog/log.h"
#include "vlkitems/item_key.h"
#include "vlkitems/item_context.h"

namespace {

// The parameters the three web handlers have in common. When take_web_params fails, host and path
// may be unset, so a caller must return without reading them.
struct web_params_t {
    char host[WEB_PARAM_SIZE];
    char path[WEB_PARAM_SIZE];
    uint16_t port = WEB_DEFAULT_PORT;
};

// Missing, empty or too long gives 80. A number that passes the check but is no TCP port
// fails too, rather than reaching the connect cut to 16 bits.
bool web_port_param(const char* params, int n, uint16_t* port)
{
    char text[WEB_PORT_PARAM_SIZE];
    *port = WEB_DEFAULT_PORT;
    if (get_key_param(params, n, text, sizeof(text)) != 0 || text[0] == '\0')
        return true;
    // Checked first because strtoull by itself accepts leading blanks, a sign and trailing text.
    if (is_unsigned_number(text) != SUCCEED)
        return false;
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    // 65616, for example, would become port 80 in the cast below.
    if (value > 65535)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// A byte below 0x20 or DEL in the host or the path would end the request line or a header
// early: CR LF in a path writes headers of the key's choosing into the request.
bool has_control_char(const char* text)
{
    // Read as unsigned: where char is signed, bytes from 0x80 up would be negative, fall below
    // 0x20 and get UTF-8 text refused.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; c++) {
        if (*c < 0x20 || *c == 0x7F)
            return true;
    }
    return false;
}

// Fills p from parameters 1 to 3 and refuses a key with more than most parameters, which is 5 for
// the regexp handler and 3 for the others. The host must be readable, while an unreadable path
// becomes empty and so asks for "/". Only the control character failures set a message here.
bool take_web_params(const char* params, int most, web_params_t* p, item_result_t* result)
{
    if (count_key_params(params) > most)
        return false;
    if (get_key_param(params, 1, p->host, sizeof(p->host)) != 0)
        return false;
    if (get_key_param(params, 2, p->path, sizeof(p->path)) != 0)
        p->path[0] = '\0';
    // Both checks have to come before fetch_web_page, which pastes the two texts into the request
    // as they are.
    if (has_control_char(p->host)) {
        set_result_msg(result, "Invalid \"host\" parameter: control characters are not allowed.");
        return false;
    }
    if (has_control_char(p->path)) {
        set_result_msg(result, "Invalid \"path\" parameter: control characters are not allowed.");
        return false;
    }
    return web_port_param(params, 3, &p->port);
}

// Drops the whole run of CR and LF at the end: "a\r\n\r\n" becomes "a", and a text of nothing but
// line ends becomes empty.
void trim_line_ends(std::string* text)
{
    const size_t keep = text->find_last_not_of("\r\n");
    text->resize(keep == std::string::npos ? 0 : keep + 1);
}

} // namespace

// The characters belong to the string held in source_ip; callers pass the pointer straight on and
// must not free it.
const char* check_source_ip()
{
    return item_context().source_ip ? item_context().source_ip->c_str() : nullptr;
}

int recv_peer_text(vlk_connection_t* c, char* buffer, size_t size, unsigned flags, const vlk_deadline_t& deadline)
{
    // One byte is held back for the terminator, so 2048 gives at most 2047. The test for 0 keeps
    // size - 1 from wrapping round to a huge limit.
    const int kept = vlk_socket_recv_plain(c, buffer, size > 0 ? size - 1 : 0, flags, deadline);
    // Without room in a buffer there is nothing to terminate, and the result goes back as it came.
    if (kept == FAIL || buffer == nullptr || size == 0)
        return kept;
    // Must cover exactly the kept bytes, before the terminator is written: "ab", NUL, "cd" has
    // kept 5 and becomes "ab?cd". Callers treat the buffer as a C string and would otherwise lose
    // everything after the first NUL.
    std::replace(buffer, buffer + kept, '\0', PEER_NUL_REPLACEMENT);
    buffer[kept] = '\0';
    return kept;
}

// The slash is added here, so a path parameter of index.html asks for /index.html. "Connection:
// close" matters because the end of the connection is taken as the end of the response; a server
// that kept it open would hold the read until the deadline.
int fetch_web_page(const char* host, const char* path, uint16_t port, char* buffer, size_t size)
{
    char request[WEB_REQUEST_SIZE];
    std::snprintf(request, sizeof(request), "GET /%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path, host);

    // The response is the web server's bytes up to its close: a status line in pieces is
    // read whole, and a body that starts like one of our frames is still only a body.
    const int ret = vlk_tcp_exchange({check_source_ip(), host, port}, vlk_deadline_after(item_context().timeout),
                                     [&](vlk_connection_t* c, const vlk_deadline_t& deadline) {
                                         if (vlk_socket_send(c, request, 0, deadline) != SUCCEED)
                                             return FAIL;
                                         // The byte count is folded into SUCCEED or FAIL, the two
                                         // outcomes the exchange is judged by. A null buffer goes
                                         // with size 0: the reply is read but not kept.
                                         return recv_peer_text(c, buffer, buffer != nullptr ? size : 0, 0,
                                                               deadline) == FAIL
                                                    ? FAIL
                                                    : SUCCEED;
                                     });
    if (ret != SUCCEED)
        vlk_log(LOGLVL_DEBUG, "HTTP get error: %s", vlk_socket_error_text());
    return ret;
}

// Returns the raw response, status line and headers included. The text starts as "EOF" and is
// replaced only by a successful fetch, so an unreachable server is a value and not a failed item.
int web_page_get_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    web_params_t p;
    if (!take_web_params(params, 3, &p, result))
        return HANDLER_FAIL;
    // On the heap, as 64 KB would weigh on a thread's stack. One byte goes to the terminator,
    // which leaves 65535, the same as WEB_MAX_RESULT_LEN.
    std::unique_ptr<char[]> buffer(new char[WEB_PAGE_GET_BUFFER_SIZE]);
    std::string text = "EOF";
    if (fetch_web_page(p.host, p.path, p.port, buffer.get(), WEB_PAGE_GET_BUFFER_SIZE) == SUCCEED) {
        text = buffer.get();
        trim_line_ends(&text);
    }
    set_result_text(result, text.substr(0, WEB_MAX_RESULT_LEN));
    return HANDLER_OK;
}

// The time runs from before the connect until the response has been read, and excludes the
// parameter checks. A failed fetch reports 0.0, whatever time it took.
int web_page_perf_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    web_params_t p;
    if (!take_web_params(params, 3, &p, result))
        return HANDLER_FAIL;
    const double start = time_as_double();
    const bool fetched = fetch_web_page(p.host, p.path, p.port, nullptr, 0) == SUCCEED;
    set_result_dbl(result, fetched ? time_as_double() - start : 0.0);
    return HANDLER_OK;
}

// Parameter 4 is the pattern and parameter 5 an optional limit on the bytes returned. A failed
// fetch and a page without a match both give "EOF", so the value does not tell them apart.
int web_page_regexp_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    web_params_t p;
    if (!take_web_params(params, 5, &p, result))
        return HANDLER_FAIL;
    char regexp[WEB_PARAM_SIZE];
    if (get_key_param(params, 4, regexp, sizeof(regexp)) != 0)
        return HANDLER_FAIL;
    char length_text[WEB_LENGTH_PARAM_SIZE];
    size_t length = WEB_MAX_RESULT_LEN;
    // A missing or empty limit leaves the full 65535 bytes; a malformed one fails the item before
    // any connection is made.
    if (get_key_param(params, 5, length_text, sizeof(length_text)) == 0 && length_text[0] != '\0') {
        if (is_unsigned_number(length_text) != SUCCEED)
            return HANDLER_FAIL;
        const unsigned long long value = std::strtoull(length_text, nullptr, 10);
        // Larger limits are lowered to 65535, and 0 is accepted, giving an empty string on a
        // match.
        length = value < WEB_MAX_RESULT_LEN ? static_cast<size_t>(value) : WEB_MAX_RESULT_LEN;
    }

    std::unique_ptr<char[]> buffer(new char[WEB_PAGE_REGEXP_BUFFER_SIZE]);
    std::string found = "EOF";
    if (fetch_web_page(p.host, p.path, p.port, buffer.get(), WEB_PAGE_REGEXP_BUFFER_SIZE) == SUCCEED) {
        size_t match_len = 0;
        // The match points into buffer, so it is copied out with its length bounded: 12 matched
        // bytes with a limit of 5 give the first 5.
        if (const char* match = regex_find_case(buffer.get(), regexp, &match_len))
            found.assign(match, match_len < length ? match_len : length);
    }
    set_result_str(result, found);
    return HANDLER_OK;
}

int tcp_expect_check(const char* host, uint16_t port, int timeout, const char* expect, const char* sendtoclose,
                     int* value)
{
    *value = 0;
    // The callback needs an open connection, so a failed connect leaves *value at 0.
    const int rc = vlk_tcp_exchange({check_source_ip(), host, port}, vlk_deadline_after(timeout),
                     [&](vlk_connection_t* c, const vlk_deadline_t& deadline) {
                         // The greeting is one line, which may come a few bytes at a time.
                         char reply[GREETING_BUFFER_SIZE] = "";
                         if (expect != nullptr &&
                             recv_peer_text(c, reply, sizeof(reply), RECV_PLAIN_LINE, deadline) == FAIL)
                             return FAIL;
                         // Only the start is compared: "220" accepts "220 ready". A mismatch
                         // returns SUCCEED because the network did its part; *value stays 0 and
                         // the network error log below is skipped.
                         if (expect != nullptr && std::strncmp(reply, expect, std::strlen(expect)) != 0) {
                             vlk_log(LOGLVL_DEBUG, "TCP expect content error: expected [%s] received [%s]", expect,
                                     reply);
                             return SUCCEED;
                         }
                         // The result of this send is ignored, since the service has already
                         // proved itself and the text is only a polite end.
                         if (sendtoclose != nullptr)
                             vlk_socket_send(c, sendtoclose, 0, deadline);
                         *value = 1;
                         return SUCCEED;
                     });
    if (rc != SUCCEED)
        vlk_log(LOGLVL_DEBUG, "TCP expect network error: %s", vlk_socket_error_text());
    return SUCCEED;
}

// Gives 1 when a connection opens and 0 when it does not. The port is required, while the address
// falls back to the local host.
int net_tcp_port_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    if (count_key_params(params) > 2)
        return HANDLER_FAIL;
    char ip[TCP_IP_PARAM_SIZE];
    if (get_key_param(params, 1, ip, sizeof(ip)) != 0 || ip[0] == '\0')
        copy_bounded(ip, "127.0.0.1", sizeof(ip));
    char port_text[TCP_PORT_PARAM_SIZE];
    uint16_t port = 0;
    if (get_key_param(params, 2, port_text, sizeof(port_text)) != 0 || parse_ushort(port_text, &port) != SUCCEED)
        return HANDLER_FAIL;
    int value = 0;
    // With neither a greeting nor a closing text, the connection itself is the whole test. The
    // return value carries no news; value does.
    tcp_expect_check(ip, port, item_context().timeout, nullptr, nullptr, &value);
    set_result_ui64(result, static_cast<uint64_t>(value));
    return HANDLER_OK;
}
