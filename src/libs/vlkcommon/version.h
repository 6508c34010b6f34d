#pragma once

// Build constants shown by -V, agent.version and the start and stop messages.
constexpr const char* VLK_VERSION = "1.0.0";
constexpr const char* VLK_REVISION = "1";
constexpr const char* VLK_BUILD_DATE = "22 December 2026";
