#pragma once

// Worker threads describe what they are doing; the description is not shown anywhere on the
// platforms the agent runs on, so this does nothing.
void set_process_title(const char* title);
