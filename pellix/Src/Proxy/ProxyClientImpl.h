// CProxyClientImpl: the proxy client of one login to a P2P server. It maps
// local TCP ports (listening on 127.0.0.1, or where PELLIX_MAP_BIND_ADDRESS
// says) to TCP ports of devices: each mapped port gets a link client that
// races the link kinds, the first usable link becomes a tunnel
// (CProxyChannelClient), and every local connection accepted on the port
// becomes a session of that tunnel. It also answers the server,
// device, device-information and channel-state queries.
//
// Threads: callers' threads run construction, destruction, addPortEx,
// deletePort and the queries; the login's "Proxy Event Driver" thread runs
// onDriverTick and onTcpAccept. Lock order: linkLock_ before channelLock_,
// the port resource's lock or errorLock_; no other pair nests. acceptLock_ is
// held only for a push, a pop or a length read.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Client/P2PTraversalInfoHandler.h"
#include "Infra3/Mutex.h"
#include "Memory/SharedPtr.h"
#include "Net/TouReactor/ReactorImp.h"
#include "P2PSDK/LinkRecords.h"
#include "PTCP/ChannelTypes.h"
#include "Proxy/ProxyClientEvent.h"
#include "Proxy/ProxyClientPortResource.h"

namespace Vornex {
namespace Tou {

class CProxyP2PClient;
class CProxyClientConfig;
class CProxyEventDriver;
class CLinkThroughClient;
class CProxyChannelClient;
struct LinkThroughResultSet;

// The credentials and version of one device login, as the caller gave them
// (each text cut to its field).
struct DeviceLoginRecord {
  char devUser[64];
  char devPassword[64];
  char randsalt[64];
  char reserved1[32];
  char devVersion[32];  // "version|sVersion"
  char reserved2[128];
};

// States of a mapped port (channelState).
enum ProxyPortState : int {
  portStateConnecting = 0,
  portStateConnected = 1,
  portStateUnknown = 2,
  portStateUnauthorized = 3,
  portStateDevAuthFail = 4,
  portStateDevSaltInvalid = 5,
  portStateLimitedDevice = 6,
  portStateDeviceOffline = 7,
  portStateP2pChannelTimeout = 8,
  portStateIceFail = 9,
  portStateIceThreadFail = 10,
  portStateDisconnected = 11
};

class CProxyClientImpl {
 public:
  typedef Memory::SharedPtr<CLinkThroughClient> LinkClientPtr;
  typedef Memory::SharedPtr<CProxyChannelClient> ChannelClientPtr;

  // Every text non-null. Blocks up to about 500 ms for the first NAT probing
  // result.
  CProxyClientImpl(const char* svrAddr, int svrPort, const char* svrPassword,
                   const ProxyEventCallback& eventCallback, const char* clientName,
                   const char* username, const char* uuid, int protoType);
  // Internal, for tests and test programs that link the core library: the
  // login with the given option store (null: the shipped defaults). The
  // exports always use the shipped defaults.
  CProxyClientImpl(const char* svrAddr, int svrPort, const char* svrPassword,
                   const ProxyEventCallback& eventCallback, const char* clientName,
                   const char* username, const char* uuid, int protoType,
                   const Memory::SharedPtr<CProxyClientConfig>& config);
  // Not on the driver thread, not concurrently with another call.
  ~CProxyClientImpl();
  CProxyClientImpl(const CProxyClientImpl&) = delete;
  CProxyClientImpl& operator=(const CProxyClientImpl&) = delete;

  // *localPort: the wanted port (0 = any) on entry, the bound port on return.
  // oldFlow non-zero forces the old link flow.
  bool addPortEx(const char* deviceId, const char* remoteIp, uint16_t remotePort,
                 uint16_t* localPort, const char* devUser, const char* devPassword,
                 const char* randsalt, const char* devVersion, const char* prefix,
                 int portOption, int oldFlow);
  bool addPort(const char* deviceId, const char* remoteIp, uint16_t remotePort,
               uint16_t* localPort, const DeviceLoginRecord* login, bool newFlow,
               const char* prefix, int portOption, bool tunnelReuse);
  // Always true; the port's recorded link error stays.
  bool deletePort(uint16_t localPort);
  // 3 online, 2 not (asks with 3000 ms).
  int serverState();
  // 0 unauthorized, 1 forbidden, 2 offline (also for an empty key), 3 online,
  // 4 request failed.
  int getState(const char* deviceId, const char* prefix, unsigned timeoutMs);
  bool getDeviceInfo(const char* deviceId, int size, char* buffer, const char* prefix,
                     int timeoutMs);
  // ProxyPortState of the port; the record gets the tunnel's link description.
  int channelState(uint16_t localPort, ChannelLinkDesc* linkDesc);
  // The tunnel of a mapped port, null while it has none.
  ChannelClientPtr tunnelOf(uint16_t localPort);

  // The driver's tick and the reactor handler of each listening socket
  // (it accepts until the socket would block, at most 64 connections).
  void onDriverTick();
  // The driver's question after a pass: ms until the tick next has work
  // (0: at the next pass, the 10 ms pace).
  int onDriverIdle();
  bool onTcpAccept(int fd);
  // The login's event driver (its passes, for tests).
  CProxyEventDriver& eventDriver() { return *eventDriver_; }

 private:
  typedef std::map<uint16_t, LinkClientPtr> LinkMap;
  typedef std::map<uint16_t, ChannelClientPtr> ChannelMap;

  struct AcceptedSocket {
    int fd;
    int localPort;
    int priority;  // always 0
  };

  bool createLocalPort(const std::string& key, const char* remoteIp, uint16_t remotePort,
                       uint16_t* localPort, ProxyEvent event,
                       Memory::SharedPtr<DAZEzaruz::Socket> socket);
  void addLink(uint16_t localPort, uint16_t remotePort, bool newFlow, bool tunnelReuse,
               int portOption, const std::string& prefix, const std::string& key,
               const DeviceLoginRecord& login);
  bool handleTunnelReuse(uint16_t localPort, const std::string& key);
  // The caller holds linkLock_; returns the position to continue from.
  LinkMap::iterator removeLink(LinkMap::iterator position);
  // The caller holds linkLock_ and channelLock_.
  void attachChannel(uint16_t localPort, LinkMap::iterator position,
                     const ChannelClientPtr& channel);
  void release(uint16_t localPort);
  int getChannelState(uint16_t localPort, ChannelClientPtr& channel);

  void longTimeTaskDeal(uint64_t nowMs);
  void queryLinkState();
  // One link entry; the caller holds linkLock_. Returns the position to
  // continue from.
  LinkMap::iterator checkLink(LinkMap::iterator position);
  LinkMap::iterator useDirectLink(LinkMap::iterator position, const LinkThroughResultSet& set,
                                  int kind);
  LinkMap::iterator useRelayLink(LinkMap::iterator position, const LinkThroughResultSet& set,
                                 int kind);
  LinkMap::iterator allLinksFailed(LinkMap::iterator position, const LinkThroughResultSet& set);
  ChannelClientPtr newChannelClient(const LinkThroughResult& result, int kind,
                                    const Memory::SharedPtr<CProxyClientConfig>& config);
  void createTcpSession();
  void reportChannelStat();
  void closeQueuedAccepts();
  // A local connection the port cannot serve: reset (SO_LINGER 0), never
  // closed with a FIN as if a stream had ended whole.
  static void refuseAccepted(int fd);

  Memory::SharedPtr<CProxyP2PClient> p2pClient_;
  P2PServerInfo serverInfo_;
  Infra::CMutex linkLock_;
  Infra::CMutex channelLock_;
  LinkMap linkMap_;
  ChannelMap channelMap_;
  // Under channelLock_: the ended tunnels that left their ports and still
  // hand their sessions' local ends what they hold (TunnelChecks.h), and the
  // ports whose tunnel ended (they read as disconnected until mapped again
  // or unmapped).
  std::vector<ChannelClientPtr> drainingTunnels_;
  std::set<uint16_t> endedPorts_;
  Infra::CMutex errorLock_;
  std::map<uint16_t, int> linkErrorMap_;
  Infra::CMutex acceptLock_;
  std::deque<AcceptedSocket> acceptQueue_;
  // Listening fds whose accept ran out of descriptors or memory, and until
  // when (monotonic ms) they rest off the reactor; the driver thread's alone.
  std::map<int, uint64_t> acceptPausedUntil_;
  // The tick's step: rested listening fds go back on the reactor.
  void resumePausedAccepts();
  Memory::SharedPtr<IReactorImp> reactor_;
  Memory::SharedPtr<CProxyEventDriver> eventDriver_;
  uint64_t lastLongTaskTime_ = 0;
  ProxyEventCallback eventCallback_;
  Memory::SharedPtr<CProxyClientConfig> config_;
  CPortResource portResource_;
  TraversalCallback traversalCallback_;
  int64_t lastStatReportTime_ = 0;
  TraversalExCallback traversalExCallback_;
  std::string uuid_;
  int protoType_ = 0;
};

}  // namespace Tou
}  // namespace Vornex
