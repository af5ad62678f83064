// The export's channel code (Pellix_QueryChannelStatus) for a proxy
// client's port state; programs that drive the proxy client directly print
// the same codes as those that go through the exports.
#pragma once

#include "PellixDll.h"

namespace pellixdll {

inline int channelStateResult(int state) {
  switch (state) {
    case 0: return Pellix_CHANNEL_CONNECTING;
    case 1: return Pellix_OK;
    case 2: return Pellix_CHANNEL_UNKNOWN;
    case 3: return Pellix_ERROR_LINK_UNAUTHORIZED;
    case 4: return Pellix_ERROR_DEVICE_AUTH;
    case 5: return Pellix_ERROR_DEVICE_SALT;
    case 6: return Pellix_ERROR_LIMITED_DEVICE;
    default: return 1;
  }
}

}  // namespace pellixdll
