#pragma once

#include "vlkcommon/service_table.h"

// A few points of the agent's run and exit where its threads and the exit path meet: inside
// a collector round, and between freeing the shared data and the process exit. The agent does
// nothing there; the test build of the agent installs a pause, so that a stop lands inside
// those windows.
struct pause_point_api_t {
    void (*pause)();
};

// Installs the pause for every later point (null: none again); returns the one before.
const pause_point_api_t* install_service(const pause_point_api_t* api);

// One such point.
void pause_point();
