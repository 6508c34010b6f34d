/*
 * Moves the calling thread into a new, empty network namespace and back, keeping an open
 * descriptor of the former one as the way home; -1 means there is nothing to go back to.
 */
#include "../quiet_network.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace {
int home_namespace = -1;
}

std::string enter_quiet_network()
{
    // Opened before unshare, because afterwards this path names the new namespace.
    home_namespace = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_namespace >= 0 && unshare(CLONE_NEWNET) == 0)
        return "";
    if (home_namespace >= 0)
        close(home_namespace);
    home_namespace = -1;
    if (std::getenv("VLK_TEST_RESOLVER") != nullptr)
        return "";
    return "it would ask this machine's resolvers and its ports 22 and 80: run it as root "
           "(a network namespace of its own) or through scripts/run-tests.sh";
}

void leave_quiet_network()
{
    if (home_namespace < 0)
        return;
    setns(home_namespace, CLONE_NEWNET);
    close(home_namespace);
    home_namespace = -1;
}
