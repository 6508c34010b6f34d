#pragma once

#include <cstddef>
#include <cstdint>

#include "vlkitems/item_result.h"

struct vlk_connection_t;
struct vlk_deadline_t;

// Network items: web pages over plain HTTP, TCP ports and the service dialogues. Every
// connection is bounded by Timeout (the connect included) and made from SourceIP when set.

constexpr size_t WEB_PARAM_SIZE = 2048;
constexpr size_t WEB_PORT_PARAM_SIZE = 8;
constexpr size_t WEB_LENGTH_PARAM_SIZE = 16;
constexpr size_t WEB_REQUEST_SIZE = 2048;
constexpr size_t WEB_PAGE_GET_BUFFER_SIZE = 65536;
constexpr size_t WEB_PAGE_REGEXP_BUFFER_SIZE = 1048576;
constexpr size_t WEB_MAX_RESULT_LEN = 65535;
constexpr uint16_t WEB_DEFAULT_PORT = 80;

constexpr size_t TCP_IP_PARAM_SIZE = 64;
constexpr size_t TCP_PORT_PARAM_SIZE = 8;
constexpr size_t TCP_SERVICE_PARAM_SIZE = 16;

// A service greeting is read into this many bytes (the rest of a long line is dropped).
constexpr size_t GREETING_BUFFER_SIZE = 2048;
// What a NUL byte of a peer's reply becomes in the value: one byte for one, so that what
// follows stays where it was (the 65535-byte cut of web.page.get counts the reply's bytes)
// and a pattern still finds it.
constexpr char PEER_NUL_REPLACEMENT = '?';

constexpr size_t NTP_PACKET_SIZE = 48;
// Seconds from 1900-01-01 to 1970-01-01.
constexpr double NTP_UNIX_OFFSET = 2208988800.0;
constexpr const char* SSH_IDENTIFICATION = "velkor_agent";

int web_page_get_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int web_page_perf_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int web_page_regexp_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int net_tcp_port_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int net_tcp_service_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int net_tcp_service_perf_handler(const char* key, const char* params, unsigned flags, item_result_t* result);

// SourceIP, or null when it is not set.
const char* check_source_ip();

// Receives a peer's reply as text: its plain bytes (see vlk_socket_recv_plain, with flags
// RECV_PLAIN_LINE or 0), at most size - 1 of them kept in buffer (null: none kept), each NUL
// byte replaced by PEER_NUL_REPLACEMENT, then terminated. Returns the count kept or FAIL.
int recv_peer_text(vlk_connection_t* c, char* buffer, size_t size, unsigned flags, const vlk_deadline_t& deadline);

// GET /path over a new connection to host:port; on success the response, cut at size - 1
// bytes and with its NUL bytes replaced, is kept in buffer when one is given.
int fetch_web_page(const char* host, const char* path, uint16_t port, char* buffer, size_t size);

// Connects; when expect is given the server's greeting line must start with it; then the
// closing text (if any) is sent. Always SUCCEED; *value is 1 or 0.
int tcp_expect_check(const char* host, uint16_t port, int timeout, const char* expect, const char* sendtoclose,
                     int* value);

int tcp_service_check(const char* params, const char* default_addr, item_result_t* result, int perf);

// The NTP client request with the given transmit time (seconds since 1900).
void ntp_make_request(double transmit_time, unsigned char (&packet)[NTP_PACKET_SIZE]);
// The server's clock (receive time stamp, seconds since 1970) of a reply to that request: only
// a reply of at least NTP_PACKET_SIZE bytes in server mode (4), version 1 to 4, stratum 1 to 15
// and a time after 1970 has one.
bool ntp_reply_time(const unsigned char* reply, size_t size, uint64_t* seconds);
// Sends the request over UDP to host:port (from source_ip when it is not null) and waits at
// most timeout seconds for the reply of that address and port. SUCCEED with the server's
// clock, or FAIL with the socket error text set.
int ntp_ask(const char* source_ip, const char* host, uint16_t port, int timeout, uint64_t* seconds);
// A 32.32 fixed-point time stamp, most significant byte first, as seconds.
double ntp_read_timestamp(const unsigned char* bytes);
// The version text an SSH greeting announces ("2.0" of "SSH-2.0-Server_1.0").
void ssh_greeting_version(const char* greeting, char* version, size_t size);
