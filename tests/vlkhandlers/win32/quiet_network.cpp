#include "../quiet_network.h"

#include <cstdlib>

// A Windows program cannot leave the host's network: only the suite's resolver file (Wine
// reads the host's) keeps the lookups at home.
std::string enter_quiet_network()
{
    if (std::getenv("VLK_TEST_RESOLVER") != nullptr)
        return "";
    return "it would ask this machine's resolvers and its ports 22 and 80: run it through scripts/run-tests.sh";
}

void leave_quiet_network() {}
