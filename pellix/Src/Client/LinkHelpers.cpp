/*
 * Fills link result records, creates ICE agents, turns state numbers into log text and decides
 * which signalling steps are worth a report. The four state-name functions share one lookup, to
 * which each passes a different registry getter, and getErrorField goes through getBodyField.
 * Lookups that find nothing give a fixed or empty text, so callers can log or compare the result
 * directly.
 */
#include "Client/LinkHelpers.h"

#include <cstring>

#include "Client/ReportRecords.h"
#include "Client/StateNameRegistry.h"
#include "P2PSDK/Common.h"

namespace Vornex {
namespace Tou {

LinkThroughResult buildLinkThroughResult(
    const std::string& deviceKey, const std::string& clientId,
    const Memory::SharedPtr<DAZEzaruz::Socket>& socket, const DAZEzaruz::ConnInfo& connInfo,
    int portOption, uint16_t localPort, const std::string& peerVersion,
    const std::string& peerSVersion, const std::string& devUser, const std::string& devPassword,
    const std::string& randSalt, const std::string& pid, int clientValueT, int deviceValueT,
    int transType) {
  LinkThroughResult result;
  result.deviceKey = deviceKey;
  result.clientId = clientId;
  result.socket = socket;
  // Copied byte by byte, so ConnInfo must stay trivially copyable; a member that owns memory would
  // end up with two owners.
  std::memcpy(&result.connInfo, &connInfo, sizeof connInfo);
  result.portOption = portOption;
  result.localPort = localPort;
  result.peerVersion = peerVersion;
  result.peerSVersion = peerSVersion;
  result.devUser = devUser;
  result.devPassword = devPassword;
  result.randSalt = randSalt;
  result.pid = pid;
  result.clientValueT = clientValueT;
  result.deviceValueT = deviceValueT;
  result.transType = transType;
  return result;
}

ComponentPtr createICEAgent(const Component::ClassID& clsid, const Component::ServerInfo& server) {
  return createComponentHolder<DAZEzaruz::IICEAgent>("ICEAgent", clsid, server);
}

namespace {

typedef bool (CStateNameRegistry::*NameGetter)(int, char*, unsigned) const;

// Runs the getter on the registry singleton. A missing registry and a getter that returns false
// both give the same fallback text.
std::string stateName(NameGetter getter, int state) {
  char buffer[256] = {0};
  CStateNameRegistry* registry = CStateNameRegistry::instance();
  // The getter is told 255 of the 256 zeroed bytes, so the last one stays a terminator even if the
  // name fills the rest.
  if (registry == nullptr || !(registry->*getter)(state, buffer, sizeof buffer - 1))
    return "unkown state";
  return buffer;
}

}  // namespace

std::string directChannelStateName(int state) {
  return stateName(&CStateNameRegistry::getDirectChannelStateName, state);
}

std::string relayChannelStateName(int state) {
  return stateName(&CStateNameRegistry::getRelayStateName, state);
}

std::string localChannelStateName(int state) {
  return stateName(&CStateNameRegistry::getLocalStateName, state);
}

std::string tcpLinkStateName(int state) {
  return stateName(&CStateNameRegistry::getTcpLinkStateName, state);
}

void setPathBuffers(DAZEzaruz::Socket& socket) {
  enum : int { kSendBuffer = 2, kRecvBuffer = 3, kPathBufferBytes = 0x100000 };
  socket.setOption(kRecvBuffer, kPathBufferBytes);
  socket.setOption(kSendBuffer, kPathBufferBytes);
}

std::string getBodyField(const MsgKeyMap& body, int key) {
  auto it = body.find(key);
  return it == body.end() ? std::string() : it->second;
}

std::string getErrorField(const MsgKeyMap& body) { return getBodyField(body, msgKeyError); }

void reportStepStat(const RelayStepStat& step) {
  if (step.status == 200) return;
  // With consecutive 401 replies, count 1 and count 3 leave here and only count 2 goes on, so a
  // run of failures gives one record.
  if (step.status == 401 && step.count401 != 2) return;
  CReportP2pApi record;
  record.api = step.stepName;
  record.p2pid = step.p2pId;
  record.relayHost = step.target;
  record.did = calcMd5Str(step.deviceKey.data(), step.deviceKey.size());
  if (step.status == 401) {
    record.errCode = 20204;
    record.detail = "auth fail";
  } else {
    // A status of 503, for example, gives code 20203 and the text "fail with response 503".
    record.errCode = 20203;
    record.detail = "fail with response " + std::to_string(step.status);
  }
  record.report();
}

}  // namespace Tou
}  // namespace Vornex
