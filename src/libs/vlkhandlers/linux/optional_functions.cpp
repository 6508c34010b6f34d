#include "vlkhandlers/item_tables.h"

// Every function the Linux items call is there at link time.
void resolve_optional_functions()
{
}
