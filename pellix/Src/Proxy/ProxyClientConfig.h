// CProxyClientConfig: the option store of one login. Which link kinds start,
// whether a relay tunnel may later move to P2P, the channels' MTU and buffer
// sizes. The shipped store has no setter: every option keeps its default for
// the life of the login. Shared (SharedPtr) with every link client and tunnel
// of the login; each read takes the store's lock.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Infra3/Mutex.h"

namespace Vornex {
namespace Tou {

// Option ids; every other id is invalid.
enum ProxyConfigOption : int {
  configPrediction = 0,        // prediction switch 0 of the P2P link
  configMtu = 1,               // channel size; 1144 at most when asked with the flag
  configOption2 = 2,           // read by nothing
  configRelayEnable = 3,       // UDP relay kind
  configChannelFirst = 4,      // first integer argument of channel creation
  configOption5 = 5,           // read by nothing
  configSendBuffer = 6,        // PTCP/TCP channel send buffer
  configRecvBuffer = 7,        // PTCP/TCP channel receive buffer
  configOption8 = 8,           // read by nothing
  configLocalEnable = 9,       // local kind
  configSwitchEnable = 10,     // relay-to-P2P switch
  configPrediction12 = 12,     // prediction switch 12 of the P2P link
  configOption17 = 17,         // read by nothing
  configOption18 = 18,         // read by nothing
  configP2pEnable = 19,        // P2P kind
  configTcpRelayEnable = 20,   // TCP relay kind (off by default)
  configNoltSendBuffer = 22,   // nolt channel send buffer
  configNoltRecvBuffer = 23,   // nolt channel receive buffer
  configTransType = 24,        // ask for and read the peer's transport
  configTransType2 = 25,       // second transport flag of the local link
  configLinkTimeoutSeconds = 27
};

class CProxyClientConfig {
 public:
  enum : int { invalidOption = -1, flaggedMtuLimit = 1144 };

  // Every option at its default.
  CProxyClientConfig();
  // Internal, for tests and tools linking the core library: the defaults
  // with the given (id, value) pairs applied in order. An invalid id is
  // logged and skipped; an on/off option stores value != 0.
  explicit CProxyClientConfig(const std::vector<std::pair<int, int>>& options);
  ~CProxyClientConfig() = default;
  CProxyClientConfig(const CProxyClientConfig&) = delete;
  CProxyClientConfig& operator=(const CProxyClientConfig&) = delete;

  // The option's value (on/off options 0 or 1); option 1 with flag answers
  // at most 1144. An invalid id is logged and answers -1.
  int getConfig(int option, bool flag = false);

 private:
  // Where an option lives: an on/off byte or a value, and its index; false
  // for an invalid id.
  static bool locate(int option, bool& onOff, int& index);
  static void logInvalid(int option);

  Infra::CMutex lock_;
  // Options 2, 0, 19, 3, 9, 20, 10, 12, 24, 25.
  uint8_t switches_[10];
  // Options 4, 5, 8, 7, 6, 23, 22, 1, 17, 18, 27.
  int values_[11];
};

}  // namespace Tou
}  // namespace Vornex
