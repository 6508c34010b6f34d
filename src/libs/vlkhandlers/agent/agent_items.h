#pragma once

#include "vlkitems/item_result.h"

// agent.hostname, agent.ping, agent.version.
int agent_hostname_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int agent_ping_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
int agent_version_handler(const char* key, const char* params, unsigned flags, item_result_t* result);

// log, logrt and eventlog are served by the active checks only; passive requests fail.
int only_active_handler(const char* key, const char* params, unsigned flags, item_result_t* result);
