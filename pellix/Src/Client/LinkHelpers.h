// Small helpers every link kind shares: the builder of a link result, the
// creation of an ICE agent component, the state names of the relay, local
// and TCP relay links for log lines, the "Error" field of a reply, and the
// statistics record of one signalling step of the UDP relay link. None keeps
// state, takes a lock or starts a thread.
#pragma once

#include <cstdint>
#include <string>

#include "Client/ComponentPtr.h"
#include "ICEAgent/ICETypes.h"
#include "Memory/SharedPtr.h"
#include "Net/Socket.h"
#include "P2PSDK/LinkThroughParam.h"
#include "P2PSDK/StaticTable.h"

namespace Vornex {
namespace Tou {

// Every field given is stored under its name; the rest keep the record's
// defaults (error 0, host texts and start time empty, cost 0). The result
// shares the socket.
LinkThroughResult buildLinkThroughResult(
    const std::string& deviceKey, const std::string& clientId,
    const Memory::SharedPtr<DAZEzaruz::Socket>& socket, const DAZEzaruz::ConnInfo& connInfo,
    int portOption, uint16_t localPort, const std::string& peerVersion,
    const std::string& peerSVersion, const std::string& devUser, const std::string& devPassword,
    const std::string& randSalt, const std::string& pid, int clientValueT, int deviceValueT,
    int transType);

// A new agent from the "ICEAgent" factory registered for the class id; an
// empty holder when there is none or it makes no agent.
ComponentPtr createICEAgent(const Component::ClassID& clsid = Component::localClassID,
                            const Component::ServerInfo& server = Component::defaultServerInfo);

// The registry's name of the state, or "unkown state".
std::string directChannelStateName(int state);
std::string relayChannelStateName(int state);
std::string localChannelStateName(int state);
std::string tcpLinkStateName(int state);

// The path socket's receive and then send buffer at 0x100000 bytes (Linux
// doubles and caps them), once a link kind has its path.
void setPathBuffers(DAZEzaruz::Socket& socket);

// A body field, or an empty text when the reply has none.
std::string getBodyField(const MsgKeyMap& body, int key);
// Body field "Error", or an empty text when the reply has none.
std::string getErrorField(const MsgKeyMap& body);

// What one signalling step of the UDP relay link reports.
struct RelayStepStat {
  std::string stepName;
  std::string target;     // relay or agent host, may be empty
  int status = 200;
  int count401 = 0;       // the link's consecutive 401 replies, this one included
  std::string p2pId;
  std::string deviceKey;
};
// Status 200: nothing; 401: a "p2papi" record only at the second consecutive
// 401; any other status: a record. Delivered only while operation reports
// are switched on.
void reportStepStat(const RelayStepStat& step);

}  // namespace Tou
}  // namespace Vornex
