#pragma once

#include <string>

// Some tests run every item with its test parameters: DNS lookups of example.com, connections to
// local ports 22 and 80. They run only where those reach nobody: in an empty network namespace
// of the test's own (Linux, as root: every lookup and connect fails at once), or under
// scripts/run-tests.sh, whose resolver file names only 127.0.0.1 (it exports
// VLK_TEST_RESOLVER). Gives an empty text when the network is quiet, else why it cannot be.
std::string enter_quiet_network();
// Back to the machine's network, when enter_quiet_network moved the thread.
void leave_quiet_network();
