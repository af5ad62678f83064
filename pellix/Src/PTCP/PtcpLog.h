// Log calls of the PTCP engine and its buffers: module "libVevOride", no version.
#pragma once

#include "PTCP/PtcpDeps.h"

#define PTCP_LOG(level, ...) touLog("libVevOride", "", __FILE__, __LINE__, __PRETTY_FUNCTION__, (level), __VA_ARGS__)
