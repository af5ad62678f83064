// What a 200 answer to "p2p-channel" brings, read from its body without side
// effects: the device's versions, candidates (its local addresses deciphered
// when they came enciphered) and id, NAT values, transport, link policy and
// public address. The P2P link applies it and logs it.
#pragma once

#include <set>
#include <string>

#include "ICEAgent/ICETypes.h"
#include "P2PSDK/StaticTable.h"

namespace Vornex {
namespace Tou {

struct P2PChannelAnswer {
  bool hasSVersion = false;
  std::string sVersion;
  bool hasLocalAddr = false;
  bool decryptFailed = false;   // enciphered addresses that did not decipher (then left out)
  bool addressesRead = false;   // at least one candidate
  // The device's own LAN addresses (IPv4 texts of LocalAddr, deciphered, or
  // turned back when the answer marks them octet-complemented): the only
  // senders whose local-link answers count.
  std::set<std::string> lanIps;
  DAZEzaruz::ICEConfig remote;  // the device's candidates, its id in peerId (and localId)
  bool hasPortMapAddr = false;
  std::string portMapAddr;
  bool hasVersion = false;
  std::string version;
  bool hasTransType = false;
  int transType = 0;
  bool hasPolicy = false;
  std::string policy;           // "p2p,udprelay" when absent
  int natValueT = 0xfffffff;    // absent: unknown
  bool hasRealNatValueT = false;
  int realNatValueT = 0xfffffff;
  std::string publicIp;         // the IP part of PubAddr ("" without ':')
};

// The device's login (user, password, salt) deciphers its local addresses,
// with the fast key when the device's signalling version (from the answer
// when it names one, else `knownSVersion`) allows it.
P2PChannelAnswer readP2PChannelAnswer(const MsgKeyMap& body, const std::string& devUser,
                                      const std::string& devPassword, const std::string& randSalt,
                                      const std::string& knownSVersion);

// Every octet of a dotted IPv4 text replaced by 255 - octet; false when the
// text is no such address.
bool complementIp(const std::string& ip, std::string& out);

// A decimal body value as int: leading blanks and sign allowed, digits up to
// the first other byte, clamped to the int range; 0 when there are none.
int bodyInt(const std::string& text);

}  // namespace Tou
}  // namespace Vornex
