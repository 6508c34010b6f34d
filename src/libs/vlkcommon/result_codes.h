#pragma once

// Return codes shared by every subsystem.
constexpr int SUCCEED = 0;
constexpr int FAIL = -1;
constexpr int NOTSUPPORTED = -2;
constexpr int NETWORK_ERROR = -3;
constexpr int TIMEOUT_ERROR = -4;
constexpr int AGENT_ERROR = -5;
constexpr int GATEWAY_ERROR = -6;

// Item handlers answer with these instead.
constexpr int HANDLER_OK = 0;
constexpr int HANDLER_FAIL = 1;

// "SUCCEED", "FAIL", ... or "unknown".
const char* result_code_name(int code);
