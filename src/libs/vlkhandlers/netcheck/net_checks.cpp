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
    if (is_unsigned_number(text) != SUCCEED)
        return false;
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    if (value > 65535)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// A byte below 0x20 or DEL in the host or the path would end the request line or a header
// early: CR LF in a path writes headers of the key's choosing into the request.
bool has_control_char(const char* text)
{
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; c++) {
        if (*c < 0x20 || *c == 0x7F)
            return true;
    }
    return false;
}

bool take_web_params(const char* params, int most, web_params_t* p, item_result_t* result)
{
    if (count_key_params(params) > most)
        return false;
    if (get_key_param(params, 1, p->host, sizeof(p->host)) != 0)
        return false;
    if (get_key_param(params, 2, p->path, sizeof(p->path)) != 0)
        p->path[0] = '\0';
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

void trim_line_ends(std::string* text)
{
    const size_t keep = text->find_last_not_of("\r\n");
    text->resize(keep == std::string::npos ? 0 : keep + 1);
}

} // namespace

const char* check_source_ip()
{
    return item_context().source_ip ? item_context().source_ip->c_str() : nullptr;
}

int recv_peer_text(vlk_socket_t* s, char* buffer, size_t size, unsigned flags)
{
    const int kept = vlk_socket_recv_plain(s, buffer, size > 0 ? size - 1 : 0, flags, 0);
    if (kept == FAIL || buffer == nullptr || size == 0)
        return kept;
    std::replace(buffer, buffer + kept, '\0', PEER_NUL_REPLACEMENT);
    buffer[kept] = '\0';
    return kept;
}

int fetch_web_page(const char* host, const char* path, uint16_t port, char* buffer, size_t size)
{
    char request[WEB_REQUEST_SIZE];
    std::snprintf(request, sizeof(request), "GET /%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path, host);

    vlk_socket_t s;
    int ret = vlk_socket_connect(&s, check_source_ip(), host, port, item_context().timeout);
    if (ret == SUCCEED)
        ret = vlk_socket_send(&s, request, 0, 0);
    // The response is the web server's bytes up to its close: a status line in pieces is
    // read whole, and a body that starts like one of our frames is still only a body.
    if (ret == SUCCEED)
        ret = recv_peer_text(&s, buffer, buffer != nullptr ? size : 0, 0) == FAIL ? FAIL : SUCCEED;
    if (ret != SUCCEED)
        vlk_log(LOGLVL_DEBUG, "HTTP get error: %s", vlk_socket_error_text());
    vlk_socket_close(&s);
    return ret;
}

int web_page_get_handler(const char*, const char* params, unsigned, item_result_t* result)
{
    web_params_t p;
    if (!take_web_params(params, 3, &p, result))
        return HANDLER_FAIL;
    std::unique_ptr<char[]> buffer(new char[WEB_PAGE_GET_BUFFER_SIZE]);
    std::string text = "EOF";
    if (fetch_web_page(p.host, p.path, p.port, buffer.get(), WEB_PAGE_GET_BUFFER_SIZE) == SUCCEED) {
        text = buffer.get();
        trim_line_ends(&text);
    }
    set_result_text(result, text.substr(0, WEB_MAX_RESULT_LEN));
    return HANDLER_OK;
}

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
    if (get_key_param(params, 5, length_text, sizeof(length_text)) == 0 && length_text[0] != '\0') {
        if (is_unsigned_number(length_text) != SUCCEED)
            return HANDLER_FAIL;
        const unsigned long long value = std::strtoull(length_text, nullptr, 10);
        length = value < WEB_MAX_RESULT_LEN ? static_cast<size_t>(value) : WEB_MAX_RESULT_LEN;
    }

    std::unique_ptr<char[]> buffer(new char[WEB_PAGE_REGEXP_BUFFER_SIZE]);
    std::string found = "EOF";
    if (fetch_web_page(p.host, p.path, p.port, buffer.get(), WEB_PAGE_REGEXP_BUFFER_SIZE) == SUCCEED) {
        size_t match_len = 0;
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
    vlk_socket_t s;
    int ret = vlk_socket_connect(&s, check_source_ip(), host, port, timeout);
    // The greeting is one line, which may come a few bytes at a time.
    char reply[GREETING_BUFFER_SIZE] = "";
    if (ret == SUCCEED && expect != nullptr)
        ret = recv_peer_text(&s, reply, sizeof(reply), RECV_PLAIN_LINE) == FAIL ? FAIL : SUCCEED;
    if (ret != SUCCEED) {
        vlk_log(LOGLVL_DEBUG, "TCP expect network error: %s", vlk_socket_error_text());
    } else if (expect != nullptr && std::strncmp(reply, expect, std::strlen(expect)) != 0) {
        vlk_log(LOGLVL_DEBUG, "TCP expect content error: expected [%s] received [%s]", expect, reply);
    } else {
        if (sendtoclose != nullptr)
            vlk_socket_send(&s, sendtoclose, 0, 0);
        *value = 1;
    }
    vlk_socket_close(&s);
    return SUCCEED;
}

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
    tcp_expect_check(ip, port, item_context().timeout, nullptr, nullptr, &value);
    set_result_ui64(result, static_cast<uint64_t>(value));
    return HANDLER_OK;
}
