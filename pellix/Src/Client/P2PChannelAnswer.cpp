/*
 * Turns the key/value body of a channel answer into one record and keeps nothing between calls.
 * The local address text is deciphered first, because both the set of LAN addresses and the
 * candidate parser work from it; the complemented form is undone here for the LAN set alone.
 * Optional values end with a has-flag, a default or both.
 */
#include "Client/P2PChannelAnswer.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "P2PSDK/VersionCompare.h"
#include "Proxy/P2PMessageParser.h"
#include "Util/DevicePasswordAuth.h"

namespace Vornex {
namespace Tou {

namespace {

// Leaves `out` untouched when the key is absent, so a variable reused for several keys still holds
// the earlier text and must be judged by the return value.
bool take(const MsgKeyMap& body, int key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end()) return false;
  out = it->second;
  return true;
}

// The IPv4 texts of an "ip,ip,...:port" list (at most as many as a
// candidate record takes), complemented back when `complemented`.
std::set<std::string> lanIpsOf(const std::string& list, bool complemented) {
  std::set<std::string> ips;
  const size_t colon = list.rfind(':');
  if (colon == std::string::npos) return ips;
  size_t start = 0;
  // The limit counts addresses kept in the set, so refused and duplicate items do not use it up.
  while (start < colon && ips.size() < static_cast<size_t>(DAZEzaruz::kICEMaxCandidates)) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos || comma > colon) comma = colon;
    std::string ip = list.substr(start, comma - start);
    start = comma + 1;
    in_addr parsed;
    // 15 characters is the longest dotted IPv4 text. Skipping is fine here because `start` has
    // already moved past the item.
    if (ip.size() > 15 || inet_pton(AF_INET, ip.c_str(), &parsed) != 1) continue;
    // Input and output may be the same string, since complementIp parses all octets before it
    // writes.
    if (complemented && !complementIp(ip, ip)) continue;
    ips.insert(ip);
  }
  return ips;
}

}  // namespace

bool complementIp(const std::string& ip, std::string& out) {
  unsigned octets[4];
  char tail = 0;
  if (std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &octets[0], &octets[1], &octets[2], &octets[3],
                  &tail) != 4)
    return false;
  for (unsigned octet : octets)
    if (octet > 255) return false;
  char text[48];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", 255 - static_cast<int>(octets[0]),
                255 - static_cast<int>(octets[1]), 255 - static_cast<int>(octets[2]),
                255 - static_cast<int>(octets[3]));
  out = text;
  return true;
}

int bodyInt(const std::string& text) {
  // strtoll saturates on overflow, so even an overlong number ends at the right int limit below.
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
  const bool enciphered = take(body, msgKeyIpEncrptV2, flag) && flag == "true";
  if (answer.hasLocalAddr && enciphered) {
    std::string nonce, plain;
    take(body, msgKeyNonce, nonce);
    // The key choice rests on `sVersion`, which must therefore be settled before this call.
    if (CDevicePasswordAuth::decryptLocalIpAddr(devUser, devPassword, randSalt, nonce, localAddr,
                                                plain, isSupportFastKdf(sVersion))) {
      localAddr = plain;
    } else {
      answer.decryptFailed = true;
      localAddr.clear();  // the device's LAN addresses are then missing
    }
  }
  // The complement flag counts only when the address text is not marked enciphered; the two forms
  // are not combined.
  const bool complemented = !enciphered && take(body, msgKeyIpEncrpt, flag) && flag == "true";
  answer.lanIps = lanIpsOf(localAddr, complemented);
  // The address text is passed separately because the body still holds it as received.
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
