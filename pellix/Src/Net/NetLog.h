#pragma once
// Log calls of the address, socket, reactor and event-driver code: the log
// front-end with module "libDAZEzaruz" and version "Unknown".
#include "Infra3/TouLog.h"

namespace Vornex {
namespace DAZEzaruz {
enum NetLogLevel { kNetLogError = 1, kNetLogWarn = 2, kNetLogInfo = 3, kNetLogTrace = 4, kNetLogDebug = 5 };
}  // namespace DAZEzaruz
}  // namespace Vornex

#define DAZ_LOG(level, ...) TOU_LOG("libDAZEzaruz", "Unknown", (level), __VA_ARGS__)
