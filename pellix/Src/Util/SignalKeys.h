// Keys and vectors of the signalling ciphers. They are settings, never
// literals in the code: each comes from its environment variable or from a
// call to CSignalKeys::set (which wins). None has a default; a feature whose
// key is missing fails with a log line naming the setting.
//
//   PELLIX_SIGNAL_KEY_MODE1..3  16 characters: AES-128 key of datagram mode 1..3
//   PELLIX_DEVINFO_KEY          32 characters: AES-256 key of the device-information blob
//   PELLIX_DEVINFO_IV           16 characters: its vector
//   PELLIX_LOCALADDR_IV         16 characters: vector of the encrypted local addresses
#pragma once

#include <cstddef>
#include <string>

namespace Vornex {
namespace Tou {

enum class SignalSecret {
  mode1Key, mode2Key, mode3Key, deviceInfoKey, deviceInfoIv, localAddrIv
};

class CSignalKeys {
 public:
  // Sets a value for this process; false, and nothing changed, when it does
  // not have the setting's length.
  static bool set(SignalSecret which, const std::string& value);
  // Forgets a value set by `set`, so the environment applies again.
  static void clear(SignalSecret which);
  // The value; false and a log line (without any value) when it is not
  // configured or the environment gives one of the wrong length.
  static bool get(SignalSecret which, std::string& value);
  // Key of datagram encryption mode 1..3.
  static bool modeKey(int mode, std::string& value);

  static const char* settingName(SignalSecret which);
  static size_t requiredLength(SignalSecret which);
};

}  // namespace Tou
}  // namespace Vornex
