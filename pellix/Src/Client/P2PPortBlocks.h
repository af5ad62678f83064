// The process-wide table of local port blocks for the ICE agent's extra
// sockets: one block of getIceExtraSocketCount() ports per device port, cut
// in order from getIceBindPortMin() .. getIceBindPortMax(). Blocks are never
// given back, so two links to the same device port share one block and the
// range serves a fixed number of device ports for the life of the process.
#pragma once

#include <cstdint>
#include <string>

namespace Vornex {
namespace Tou {

// The key of a device port: "%s_%u" of device key and remote port, at most
// 255 characters.
std::string portBlockKey(const std::string& deviceKey, unsigned remotePort);
// The first port of the key's block, reserving one on first use; 0 when the
// range is spent. `localPort` is only logged.
int reservePortBlock(const std::string& deviceKey, unsigned remotePort, uint16_t localPort);

// The table's parts, built in this order when the library loads (each also
// on first use): the map of blocks, its lock, the next start port (the
// range's first port at load) and the end port (its last). Map and lock are
// released at unload; after that no block is handed out.
void preparePortBlockMap();
void preparePortBlockLock();
void preparePortBlockNextStart();
void preparePortBlockEnd();
// Tests: forget every block and start the range again.
void resetPortBlocksForTest();

}  // namespace Tou
}  // namespace Vornex
