/*
 * Defines the one settings object, which starts with its type's defaults.
 */
#include "vlkcommon/settings.h"

agent_settings_t settings;
