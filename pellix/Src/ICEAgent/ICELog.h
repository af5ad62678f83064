// Log lines of the ICE agent and its sessions: the log front-end with the
// peer transport's module tag.
#pragma once

#include "Infra3/TouLog.h"

namespace Vornex {
namespace DAZEzaruz {
enum ICELogLevel { kIceLogError = 1, kIceLogWarn = 2, kIceLogInfo = 3, kIceLogTrace = 4 };
}  // namespace DAZEzaruz
}  // namespace Vornex

#define ICE_LOG(level, ...) \
    ::Vornex::Infra::touLog("libDAZEzaruz", "Unknown", __FILE__, __LINE__, __FUNCTION__, (level), __VA_ARGS__)
