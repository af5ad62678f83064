// Conversion between the address lists of message bodies ("ip,ip,...:port"
// texts and the hexadecimal Identify) and the ICE candidate record. Only
// dotted IPv4 literals are taken: names are never resolved.
#pragma once

#include <set>
#include <string>

#include "ICEAgent/ICETypes.h"
#include "P2PSDK/StaticTable.h"

namespace Vornex {
namespace Tou {

// A relay agent as the relay kinds keep it.
struct AgentRecord {
  std::string ip;
  std::string token;
  int port = 0;
};

class CP2PMessageParser {
 public:
  // Appends one entry per IPv4 literal of "ip,ip,...:port" (all sharing the
  // port) while fewer than `max` were taken by this call and the record
  // holds fewer than 16. Other pieces are skipped and logged. False for an
  // empty text, no port, a port outside 1..65535 or an overlong piece.
  static bool string2Addr(const std::string& text, DAZEzaruz::ICEConfig& config, int max);
  // Zeroes the record and fills it from an answer: LocalAddr (12 at most),
  // PortMapAddr (2), PubAddr (2), and the Identify bytes into `localId`, the
  // record's own identifier. True when a candidate was found.
  static bool msg2Addr(const MsgKeyMap& body, DAZEzaruz::ICEConfig& config);
  // The same with the local addresses taken from `localAddr` (already
  // decrypted by the caller) instead of LocalAddr.
  static bool msg2Addr(const MsgKeyMap& body, const std::string& localAddr,
                       DAZEzaruz::ICEConfig& config);
  // Identify from `localId`, LocalAddr from up to `max` of the IPs with the
  // first entry's port, PubAddr from the second entry when there is one.
  static bool addr2Msg(const DAZEzaruz::ICEConfig& config, const std::set<std::string>& localIps,
                       MsgKeyMap& body, int max);
  // Identify, and PubAddr from the given address.
  static bool addr2Msg(const DAZEzaruz::ICEConfig& config, const std::string& publicIp,
                       int publicPort, MsgKeyMap& body);
  // agentAddr = ip ":" port.
  static bool agentAddr2Msg(const std::string& ip, int port, MsgKeyMap& body);
  // "ip:port" into the agent record: 1 when read, -1 when there is no ':',
  // the IP is not an IPv4 literal or the port is outside 1..65535.
  static int parseAgentAddr(const std::string& text, AgentRecord& agent);
  static bool setAgentToken(const std::string& token, AgentRecord& agent);
  // The text before the first ':' (empty when there is none).
  static std::string ipOfAddr(const std::string& text);
};

}  // namespace Tou
}  // namespace Vornex
