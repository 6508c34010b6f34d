#include "velkor_agent/agent_settings.h"

agent_settings_t settings;
