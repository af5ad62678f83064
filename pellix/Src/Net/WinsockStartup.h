// The library's one Winsock start-up: started when first asked for (the
// library's load table does it at load) and cleaned up at exit or unload.
#pragma once

namespace Vornex {
namespace DAZEzaruz {

// True when the start-up succeeded.
bool ensureWinsockStarted();

}  // namespace DAZEzaruz
}  // namespace Vornex
