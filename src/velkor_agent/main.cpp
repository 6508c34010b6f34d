#include "vlkcommon/console.h"

int main(int argc, char** argv)
{
    (void)argc;
    set_program_name(argv[0]);
    return 0;
}
