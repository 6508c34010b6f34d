#pragma once

// Number of logical processors the system reports now.
int query_processor_count();
