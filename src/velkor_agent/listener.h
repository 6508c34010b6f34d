#pragma once

#include <memory>

#include "velkor_agent/threads.h"

struct vlk_connection_t;

// After this many failures in a row the listener adds a warning and counts again from 0.
constexpr int MAX_CONSECUTIVE_LISTEN_ERRORS = 1000;

// Body of a listener thread: its object is the start-up's vlk_listener_t, shared by
// all listeners. Serves one request per accepted connection until agent_running leaves 1
// (a stop wakes its accept), then requests the stop so that the whole agent stops.
void passive_listener_loop(std::unique_ptr<thread_args_t> args);

// Serves one accepted, admitted connection: one request (framed or plain), one framed reply.
void serve_passive_request(vlk_connection_t* connection);

// Removes trailing CR and LF characters in place.
void strip_request_line_end(char* text);
