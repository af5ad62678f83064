/*
 * Looks up cipher keys and vectors by setting, taking a value stored in the process first and the
 * environment variable second. One table gives each setting its variable name and exact length,
 * and both sources are held to that length. Stored values live in a map guarded by a single lock,
 * and log lines carry the setting's name but not its value.
 */
#include "Util/SignalKeys.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {
namespace {

struct SecretInfo {
  const char* name;
  size_t length;
};

// The names are string literals, so the pointer settingName hands out stays valid for the whole
// run.
SecretInfo info(SignalSecret which) {
  switch (which) {
    case SignalSecret::mode1Key: return {"PELLIX_SIGNAL_KEY_MODE1", 16};
    case SignalSecret::mode2Key: return {"PELLIX_SIGNAL_KEY_MODE2", 16};
    case SignalSecret::mode3Key: return {"PELLIX_SIGNAL_KEY_MODE3", 16};
    case SignalSecret::deviceInfoKey: return {"PELLIX_DEVINFO_KEY", 32};
    case SignalSecret::deviceInfoIv: return {"PELLIX_DEVINFO_IV", 16};
    case SignalSecret::localAddrIv: return {"PELLIX_LOCALADDR_IV", 16};
  }
  return {"", 0};
}

std::mutex gKeysLock;
// Built on first use, so it does not depend on the order in which static objects start up. Callers
// must hold gKeysLock.
std::map<SignalSecret, std::string>& storedKeys() {
  static std::map<SignalSecret, std::string> keys;
  return keys;
}

}  // namespace

const char* CSignalKeys::settingName(SignalSecret which) { return info(which).name; }

size_t CSignalKeys::requiredLength(SignalSecret which) { return info(which).length; }

bool CSignalKeys::set(SignalSecret which, const std::string& value) {
  if (value.size() != requiredLength(which)) {
    SIG_LOG(1, "setting %s needs %u characters\n", settingName(which),
            static_cast<unsigned>(requiredLength(which)));
    return false;
  }
  std::lock_guard<std::mutex> guard(gKeysLock);
  storedKeys()[which] = value;
  return true;
}

void CSignalKeys::clear(SignalSecret which) {
  std::lock_guard<std::mutex> guard(gKeysLock);
  storedKeys().erase(which);
}

bool CSignalKeys::get(SignalSecret which, std::string& value) {
  {
    // This inner block releases the lock before the environment is read and anything is logged;
    // the value is copied out while the lock is held.
    std::lock_guard<std::mutex> guard(gKeysLock);
    auto it = storedKeys().find(which);
    if (it != storedKeys().end()) {
      value = it->second;
      return true;
    }
  }
  const char* fromEnv = std::getenv(settingName(which));
  // A variable that is set but empty counts as not configured.
  if (!fromEnv || !*fromEnv) {
    SIG_LOG(1, "setting %s is not configured\n", settingName(which));
    return false;
  }
  std::string text = fromEnv;
  if (text.size() != requiredLength(which)) {
    SIG_LOG(1, "setting %s needs %u characters\n", settingName(which),
            static_cast<unsigned>(requiredLength(which)));
    return false;
  }
  // Reached only once the length fits, so `value` keeps its old content on every failure.
  value.swap(text);
  return true;
}

bool CSignalKeys::modeKey(int mode, std::string& value) {
  switch (mode) {
    case 1: return get(SignalSecret::mode1Key, value);
    case 2: return get(SignalSecret::mode2Key, value);
    case 3: return get(SignalSecret::mode3Key, value);
    default:
      SIG_LOG(1, "no key for encryption mode %d\n", mode);
      return false;
  }
}

}  // namespace Tou
}  // namespace Vornex
