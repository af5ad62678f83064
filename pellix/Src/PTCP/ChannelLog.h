// Log calls of the PTCP transport and the P2P channels: module tag
// "libVevOride" and an empty version text, through the touLog front-end.
#pragma once

#include "Infra3/TouLog.h"

#define CHANNEL_LOG(level, ...) TOU_LOG("libVevOride", "", (level), __VA_ARGS__)
