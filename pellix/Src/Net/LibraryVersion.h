// The version record of the peer-transport library ("DAZEzaruz" 5.3.4,
// built 2025-10-24), which the proxy client prints when it is created.
#pragma once

#include "Infra3/VersionInfo.h"

namespace Vornex {
namespace DAZEzaruz {

// Built on first use (the library's load table builds it at load).
const Infra::VersionInfo& libraryVersion();

}  // namespace DAZEzaruz
}  // namespace Vornex
