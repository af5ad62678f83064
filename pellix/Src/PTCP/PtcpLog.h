// Log calls of the PTCP engine and its buffers: module "libVevOride", no version.
#pragma once

#include "Infra3/TouLog.h"

#define PTCP_LOG(level, ...) TOU_LOG("libVevOride", "", (level), __VA_ARGS__)
