#pragma once

#include <chrono>
#include <cstddef>

#include "vlkcomms/socket_types.h"

// A minimal telnet client over a connected socket, enough to tell whether a server offers a
// login prompt: it refuses every option but suppress go-ahead, which it accepts both ways.

constexpr unsigned char TELNET_IAC = 255;
constexpr unsigned char TELNET_DONT = 254;
constexpr unsigned char TELNET_DO = 253;
constexpr unsigned char TELNET_WONT = 252;
constexpr unsigned char TELNET_WILL = 251;
constexpr unsigned char TELNET_OPT_SGA = 3;

constexpr int WAIT_FOR_READ = 0;
constexpr int WAIT_FOR_WRITE = 1;
constexpr size_t TELNET_LOGIN_BUFFER_SIZE = 65536;

using telnet_deadline_t = std::chrono::steady_clock::time_point;

// Waits at most 100 ms: 1 ready, 0 the time ran out, -1 error.
int telnet_waitsocket(vlk_sock_handle_t socket, int mode);
// Bytes received (at least 1), 0 when nothing came within one wait, -1 on error or close.
int telnet_socket_read(vlk_sock_handle_t socket, void* buffer, size_t size);
// Bytes sent, or -1.
int telnet_socket_write(vlk_sock_handle_t socket, const void* buffer, size_t size);
// Reads what is there, answering the option requests; stores data bytes while *left is not 0.
// 0 when the input paused, -1 on error, end of connection or (waiting for the rest of a
// command after an IAC) once the deadline passed.
int telnet_read(vlk_sock_handle_t socket, char* buffer, size_t* left, size_t* offset, telnet_deadline_t deadline);
// SUCCEED when the stored text, trailing blanks aside, ends with ':' before the deadline;
// FAIL when the connection failed or closed first, or the deadline passed.
int telnet_test_login(vlk_sock_handle_t socket, telnet_deadline_t deadline);

// Folds CR LF, LF CR and a lone CR to LF and drops CR NUL, in place; the new length.
size_t telnet_fold_line_ends(char* buffer, size_t length);
// The last byte that is not a blank, or 0.
char last_non_blank_char(const char* buffer, size_t length);
// The reply to IAC <command> <option> (WILL, WONT, DO or DONT).
unsigned char telnet_reply(unsigned char command, unsigned char option);
