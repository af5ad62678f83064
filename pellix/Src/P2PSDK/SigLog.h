// Log calls of the signalling and link layer: module tag "libVevOride" and an
// empty version text, through the touLog front-end.
#pragma once

#include "Infra3/TouLog.h"

#define SIG_LOG(level, ...) TOU_LOG("libVevOride", "", (level), __VA_ARGS__)
