#include "Client/P2PPortBlocks.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "ICEAgent/ICEAgentTuning.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {

namespace {

struct PortBlocks {
  std::mutex lock;
  std::map<std::string, int> blocks;
  bool started = false;
  unsigned nextStart = 0;
  unsigned end = 0;
};

PortBlocks& table() {
  static PortBlocks* blocks = new PortBlocks;  // lives until the process ends
  return *blocks;
}

std::string formatKey(const std::string& device, unsigned remotePort) {
  char key[256];
  std::snprintf(key, sizeof key, "%s_%u", device.c_str(), remotePort);
  return key;
}

}  // namespace

std::string portBlockKey(const std::string& deviceKey, unsigned remotePort) {
  return formatKey(deviceKey, remotePort);
}

int reservePortBlock(const std::string& deviceKey, unsigned remotePort, uint16_t localPort) {
  const std::string key = portBlockKey(deviceKey, remotePort);
  // Log lines show the device key only in its Base64 form.
  const std::string logKey = formatKey(encodeBase64Text(deviceKey), remotePort);
  const unsigned blockSize = DAZEzaruz::getIceExtraSocketCount();
  PortBlocks& t = table();
  int port = 0;
  bool spent = false;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    if (!t.started) {
      t.started = true;
      t.nextStart = DAZEzaruz::getIceBindPortMin();
      t.end = DAZEzaruz::getIceBindPortMax();
    }
    auto found = t.blocks.find(key);
    if (found != t.blocks.end()) {
      port = found->second;
    } else if (t.nextStart + blockSize > t.end) {
      spent = true;
    } else {
      port = static_cast<int>(t.nextStart);
      t.blocks[key] = port;
      t.nextStart += blockSize;
    }
  }
  if (spent) SIG_LOG(2, "%s bind port not enough\n", logKey.c_str());
  SIG_LOG(4, "%s get bind start port:%d, localport:%d\n", logKey.c_str(), port, localPort);
  return port;
}

void resetPortBlocksForTest() {
  PortBlocks& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.blocks.clear();
  t.started = false;
}

}  // namespace Tou
}  // namespace Vornex
