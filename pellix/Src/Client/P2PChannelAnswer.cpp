#include "Client/P2PChannelAnswer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "P2PSDK/VersionCompare.h"
#include "Proxy/P2PMessageParser.h"
#include "Util/DevicePasswordAuth.h"

namespace Vornex {
namespace Tou {

namespace {

bool take(const MsgKeyMap& body, int key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end()) return false;
  out = it->second;
  return true;
}

}  // namespace

int bodyInt(const std::string& text) {
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

P2PChannelAnswer readP2PChannelAnswer(const MsgKeyMap& body, const std::string& devUser,
                                      const std::string& devPassword, const std::string& randSalt,
                                      const std::string& knownSVersion) {
  P2PChannelAnswer answer;
  answer.hasSVersion = take(body, msgKeySVersion, answer.sVersion);
  const std::string& sVersion = answer.hasSVersion ? answer.sVersion : knownSVersion;
  std::string localAddr;
  answer.hasLocalAddr = take(body, msgKeyLocalAddr, localAddr);
  std::string flag;
  if (answer.hasLocalAddr && take(body, msgKeyIpEncrptV2, flag) && flag == "true") {
    std::string nonce, plain;
    take(body, msgKeyNonce, nonce);
    if (CDevicePasswordAuth::decryptLocalIpAddr(devUser, devPassword, randSalt, nonce, localAddr,
                                                plain, isSupportFastKdf(sVersion))) {
      localAddr = plain;
    } else {
      answer.decryptFailed = true;
      localAddr.clear();  // the device's LAN addresses are then missing
    }
  }
  answer.addressesRead = CP2PMessageParser::msg2Addr(body, localAddr, answer.remote);
  // The parser reads Identify into the record's own id; for the device's
  // record that is the device's id, which its punch messages must carry.
  std::memcpy(answer.remote.peerId, answer.remote.localId, sizeof answer.remote.peerId);
  answer.hasPortMapAddr = take(body, msgKeyPortMapAddr, answer.portMapAddr);
  answer.hasVersion = take(body, msgKeyVersion, answer.version);
  std::string text;
  if (take(body, msgKeyTransType, text)) {
    answer.hasTransType = true;
    answer.transType = bodyInt(text);
  }
  answer.hasPolicy = take(body, msgKeyPolicy, answer.policy);
  if (!answer.hasPolicy) answer.policy = "p2p,udprelay";
  if (take(body, msgKeyNatValueT, text)) answer.natValueT = bodyInt(text);
  if (take(body, msgKeyRealNatValueT, text)) {
    answer.hasRealNatValueT = true;
    answer.realNatValueT = bodyInt(text);
  }
  std::string pubAddr;
  take(body, msgKeyPubAddr, pubAddr);
  answer.publicIp = CP2PMessageParser::ipOfAddr(pubAddr);
  return answer;
}

}  // namespace Tou
}  // namespace Vornex
