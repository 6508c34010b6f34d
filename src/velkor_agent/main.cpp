#include "velkor_agent/run_modes.h"

int main(int argc, char** argv)
{
    run_agent_main(argc, argv);
}
