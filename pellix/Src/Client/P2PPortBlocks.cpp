/*
 * Hands out local port blocks from one process-wide table. reservePortBlock() looks the device
 * port up in a map and, for a new key, cuts the next block at a cursor that moves forward by one
 * block. Map, cursor and range end are used together under one lock, and the prepare functions
 * only touch each part so that it gets built.
 */
#include "Client/P2PPortBlocks.h"

#include <cstdio>
#include <map>

#include "ICEAgent/ICEAgentTuning.h"
#include "Infra3/ExitReleased.h"
#include "Infra3/Mutex.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {

namespace {

Infra::TExitReleased<std::map<std::string, int>> g_blocks;
Infra::TExitReleased<Infra::CMutex> g_blocksLock;

// Plain ints without a release: they are written only under the lock.
unsigned& nextStartPort() {
  // The static reads the tuning once, on the first call; a later change of the range takes effect
  // only through resetPortBlocksForTest(). The same holds for endPort().
  static unsigned port = DAZEzaruz::getIceBindPortMin();
  return port;
}

unsigned& endPort() {
  static unsigned port = DAZEzaruz::getIceBindPortMax();
  return port;
}

std::string formatKey(const std::string& device, unsigned remotePort) {
  char key[256];
  std::snprintf(key, sizeof key, "%s_%u", device.c_str(), remotePort);
  return key;
}

}  // namespace

void preparePortBlockMap() { g_blocks.get(); }
void preparePortBlockLock() { g_blocksLock.get(); }
void preparePortBlockNextStart() { nextStartPort(); }
void preparePortBlockEnd() { endPort(); }

std::string portBlockKey(const std::string& deviceKey, unsigned remotePort) {
  return formatKey(deviceKey, remotePort);
}

int reservePortBlock(const std::string& deviceKey, unsigned remotePort, uint16_t localPort) {
  const std::string key = portBlockKey(deviceKey, remotePort);
  // Log lines show the device key only in its Base64 form.
  const std::string logKey = formatKey(encodeBase64Text(deviceKey), remotePort);
  const unsigned blockSize = DAZEzaruz::getIceExtraSocketCount();
  std::map<std::string, int>* blocks = g_blocks.get();
  Infra::CMutex* lock = g_blocksLock.get();
  int port = 0;
  // A null pointer means the table has been released; that is treated like a spent range and gives
  // port 0.
  bool spent = blocks == nullptr || lock == nullptr;
  if (!spent) {
    Infra::CMutexGuard guard(*lock);
    unsigned& nextStart = nextStartPort();
    auto found = blocks->find(key);
    // The lookup comes before the range check, so a known key still gets its block when nothing is
    // left. With a range of 50000 to 50012 and blocks of 5, new keys get 50000 and 50005; a third
    // would need 50010 + 5 = 50015 and gets 0.
    if (found != blocks->end()) {
      port = found->second;
    } else if (nextStart + blockSize > endPort()) {
      spent = true;
    } else {
      port = static_cast<int>(nextStart);
      (*blocks)[key] = port;
      nextStart += blockSize;
    }
  }
  if (spent) SIG_LOG(2, "%s bind port not enough\n", logKey.c_str());
  SIG_LOG(4, "%s get bind start port:%d, localport:%d\n", logKey.c_str(), port, localPort);
  return port;
}

void resetPortBlocksForTest() {
  std::map<std::string, int>* blocks = g_blocks.get();
  Infra::CMutex* lock = g_blocksLock.get();
  if (blocks == nullptr || lock == nullptr) return;
  Infra::CMutexGuard guard(*lock);
  blocks->clear();
  nextStartPort() = DAZEzaruz::getIceBindPortMin();
  endPort() = DAZEzaruz::getIceBindPortMax();
}

}  // namespace Tou
}  // namespace Vornex
