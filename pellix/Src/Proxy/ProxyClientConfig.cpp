/*
 * Holds the options of one login in two arrays, on/off bytes and integer values, each paired by
 * position with an id table. The default constructor fills both arrays, and the other one then
 * applies its pairs on top. Lookups go through locate(), which picks the array and the slot,
 * before a value is read under the lock.
 */
#include "Proxy/ProxyClientConfig.h"

#include <algorithm>

#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {

namespace {

const int kSwitchIds[] = {2, 0, 19, 3, 9, 20, 10, 12, 24, 25};
// Paired by position with kSwitchIds: option 20 sits at index 5, so it starts at 0. An id and its
// default must move together.
const uint8_t kSwitchDefaults[] = {1, 1, 1, 1, 1, 0, 1, 1, 1, 1};
const int kValueIds[] = {4, 5, 8, 7, 6, 23, 22, 1, 17, 18, 27};
const int kValueDefaults[] = {4,       0x80000, 0x80000, 0xffff,  0x20000, 0x40000,
                              0x40000, 1200,    0x80000, 0x80000, 10};

template <size_t N>
int indexOf(const int (&ids)[N], int option) {
  for (size_t i = 0; i < N; ++i)
    if (ids[i] == option) return static_cast<int>(i);
  return -1;
}

}  // namespace

CProxyClientConfig::CProxyClientConfig() {
  std::copy(std::begin(kSwitchDefaults), std::end(kSwitchDefaults), switches_);
  std::copy(std::begin(kValueDefaults), std::end(kValueDefaults), values_);
}

CProxyClientConfig::CProxyClientConfig(const std::vector<std::pair<int, int>>& options)
    : CProxyClientConfig() {
  for (const auto& option : options) {
    bool onOff = false;
    int index = 0;
    if (!locate(option.first, onOff, index)) {
      logInvalid(option.first);
      continue;
    }
    if (onOff)
      switches_[index] = option.second != 0 ? 1 : 0;
    else
      values_[index] = option.second;
  }
}

bool CProxyClientConfig::locate(int option, bool& onOff, int& index) {
  index = indexOf(kSwitchIds, option);
  onOff = index >= 0;
  if (onOff) return true;
  index = indexOf(kValueIds, option);
  return index >= 0;
}

void CProxyClientConfig::logInvalid(int option) {
  SIG_LOG(1, "Invalid option[%u].\r\n", static_cast<unsigned>(option));
}

int CProxyClientConfig::getConfig(int option, bool flag) {
  bool onOff = false;
  int index = 0;
  if (!locate(option, onOff, index)) {
    logInvalid(option);
    return invalidOption;
  }
  Infra::CMutexGuard guard(lock_);
  if (onOff) return switches_[index] != 0 ? 1 : 0;
  int value = values_[index];
  // With the default of 1200, option 1 gives 1200 without the flag and 1144 with it; the stored
  // value stays.
  if (option == configMtu && flag) value = std::min(value, static_cast<int>(flaggedMtuLimit));
  return value;
}

}  // namespace Tou
}  // namespace Vornex
