// The proxy client: construction and destruction, mapped ports, accepted
// connections, queries and the periodic upkeep of tunnels. The link rules
// (which link result becomes a tunnel) are in ProxyClientLinks.cpp.
#include "Proxy/ProxyClientImpl.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <vector>

#include <openssl/crypto.h>

#include "Client/LinkThroughClientImpl.h"
#include "Client/ReportRecords.h"
#include "Infra3/Time.h"
#include "LinkThrough/MultiStunClient.h"
#include "Net/Address.h"
#include "Net/LinkClock.h"
#include "Net/Socket.h"
#include "Net/SocketCall.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/LinkThroughParam.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/StaticTable.h"
#include "Proxy/LinkThroughClient.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/ProxyEventDriver.h"
#include "Proxy/ProxyP2PClient.h"
#include "Proxy/TunnelChecks.h"

namespace Vornex {
namespace Tou {
namespace {

// The units differ: the task interval is compared with monotonic milliseconds, the report interval
// with whole seconds of the wall clock. The two status numbers only go into the report written
// when a connection finds no tunnel.
enum : int {
  natWaitMs = 500,
  serverStateTimeoutMs = 3000,
  longTaskIntervalMs = 1000,
  statReportIntervalSeconds = 60,
  sessionNotFoundStatus = 6,
  sessionNotFoundCode = 20404,
  acceptBackoffMs = 100,
  // 64 connects at the same instant overflow a backlog of 32, and the
  // kernel's drops make those clients wait a whole second to try again.
  mappedPortBacklog = 512,
  // Connections taken per readiness of a listening socket.
  acceptsPerPass = 64
};

// Lets optional text reach std::string and strcmp, neither of which may be given a null pointer.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// strncpy leaves no terminator when the text fills the field, so the last byte is set by hand. A
// field of 4 bytes given "abcdef" ends up as "abc". size must be at least 1, or size - 1 wraps
// around.
void copyBounded(char* field, size_t size, const char* text) {
  std::strncpy(field, orEmpty(text), size - 1);
  field[size - 1] = '\0';
}

std::string logForm(const std::string& text) { return encodeBase64Text(text); }

// Mapped ports listen on the loopback only, unless this setting names
// another IPv4 address ("0.0.0.0": every interface): a mapped port hands
// the device's service to whoever reaches it, without a credential.
const char kMapBindSetting[] = "PELLIX_MAP_BIND_ADDRESS";
const char kMapBindDefault[] = "127.0.0.1";

// The address mapped ports bind to; false when the setting is not an IPv4
// address (unset or empty: the default).
bool mapBindAddress(std::string& ip) {
  const char* value = std::getenv(kMapBindSetting);
  ip = value != nullptr && value[0] != '\0' ? value : kMapBindDefault;
  return ip.size() <= 15 && DAZEzaruz::Address::isIPv4(ip.c_str());
}

}  // namespace

// Passes an empty config pointer, which the constructor below replaces with a store of defaults.
CProxyClientImpl::CProxyClientImpl(const char* svrAddr, int svrPort, const char* svrPassword,
                                   const ProxyEventCallback& eventCallback,
                                   const char* clientName, const char* username,
                                   const char* uuid, int protoType)
    : CProxyClientImpl(svrAddr, svrPort, svrPassword, eventCallback, clientName, username, uuid,
                       protoType, Memory::SharedPtr<CProxyClientConfig>()) {}

// The text arguments must not be null: they become strings, and username[0] is read directly. This
// differs from addPortEx, where a null text counts as empty. The order of the body matters: the
// driver exists before its reactor is taken, and serverInfo_ is complete before the prober and
// p2pClient_ receive it.
CProxyClientImpl::CProxyClientImpl(const char* svrAddr, int svrPort, const char* svrPassword,
                                   const ProxyEventCallback& eventCallback,
                                   const char* clientName, const char* username,
                                   const char* uuid, int protoType,
                                   const Memory::SharedPtr<CProxyClientConfig>& config)
    : p2pClient_(new CProxyP2PClient(1)),
      lastLongTaskTime_(Infra::monotonicMilliseconds()),
      eventCallback_(eventCallback),
      config_(config ? config : Memory::SharedPtr<CProxyClientConfig>(new CProxyClientConfig)),
      uuid_(uuid),
      protoType_(protoType) {
  serverInfo_.svrAddr = "0.0.0.0";
  // OpenSSL registers its own exit clean-up on first use. Used first here,
  // before the prober and the other thread singletons register theirs, it
  // is cleaned up after their threads are stopped; first used on one of
  // those threads, it would clean up under them and leave their per-thread
  // state behind.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  init_staticTable();
  eventDriver_ = Memory::SharedPtr<CProxyEventDriver>(
      new CProxyEventDriver(DriverTick::fromMember<&CProxyClientImpl::onDriverTick>(this), DriverClock(),
                            DriverIdle::fromMember<&CProxyClientImpl::onDriverIdle>(this)));

  // The address family follows the server address of this login. An IPv6 address turns the mode
  // on; with any other, a mode left on by earlier use is turned off again. The mode is set through
  // static calls of Address, so it is not a property of this object.
  if (DAZEzaruz::Address::isIpv6Net(svrAddr)) {
    DAZEzaruz::Address::setIpv6Enable(1);
    SIG_LOG(2, "%p Enable Ipv6\n", this);
    DAZEzaruz::Address::onIpv6Enabled(svrAddr);
  } else if (DAZEzaruz::Address::isIpv6Enable()) {
    DAZEzaruz::Address::setIpv6Enable(0);
  }
  reactor_ = eventDriver_->getReactor();

  serverInfo_.svrAddr = svrAddr;
  serverInfo_.svrPassword = svrPassword;
  serverInfo_.svrPort = svrPort;
  // A clientName of "abc" is sent as "Client/abc_Win". An empty username becomes "P2PClient", so
  // the server information does not carry an empty name.
  serverInfo_.clienType = std::string("Client/") + clientName + "_Win";
  serverInfo_.username = username[0] != '\0' ? username : "P2PClient";
  serverInfo_.protoType = protoType;

  // The prober needs the server information before it can be waited on. The wait is given 500 ms,
  // so construction may block for about that long; its result is not looked at, and the login goes
  // on either way.
  CMultiStunClient* prober = CMultiStunClient::instance();
  if (prober != nullptr) {
    prober->setServerInfo(serverInfo_);
    prober->waitNatInfo(natWaitMs);
  }
  SIG_LOG(4, "%p svrAddr:%s, svrPort:%d, username:%s, clienType:%s, uuid:%s, protoType:%d\n", this,
          logForm(serverInfo_.svrAddr).c_str(), serverInfo_.svrPort, serverInfo_.username.c_str(),
          serverInfo_.clienType.c_str(), uuid_.c_str(), protoType_);
  p2pClient_->start(serverInfo_);
  DAZEzaruz::seedRandom();
}

// The driver stops first, because its tick and idle callbacks point at this object and use the
// maps emptied below. Links still in the map are reported with linkTypeUnset, as none of them has
// become a tunnel. Sockets accepted but not yet given to a tunnel are closed last, when the tick
// can no longer take them from the queue.
CProxyClientImpl::~CProxyClientImpl() {
  SIG_LOG(4, "%p ~CProxyClientImpl\n", this);
  eventDriver_->stop();
  {
    Infra::CMutexGuard guard(linkLock_);
    for (LinkMap::iterator it = linkMap_.begin(); it != linkMap_.end();) {
      it->second->reportTraversalInfo(traversalCallback_, traversalExCallback_,
                                      CP2PTraversalInfoHandler::linkTypeUnset);
      // Removal takes the entry out of the map, so the loop goes on from the iterator handed back
      // and does not advance the old one.
      it = removeLink(it);
    }
  }
  config_.reset();
  closeQueuedAccepts();
}

void CProxyClientImpl::closeQueuedAccepts() {
  Infra::CMutexGuard guard(acceptLock_);
  for (const AcceptedSocket& accepted : acceptQueue_) refuseAccepted(accepted.fd);
  acceptQueue_.clear();
}

// Linger switched on with a time of zero makes the close send a reset instead of an orderly end.
// The local client then sees a failed connection at once, not an empty but successful one.
void CProxyClientImpl::refuseAccepted(int fd) {
  struct linger reset = {1, 0};
  DAZEzaruz::sockSetOpt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  DAZEzaruz::sockClose(fd);
}

bool CProxyClientImpl::addPortEx(const char* deviceId, const char* remoteIp, uint16_t remotePort,
                                 uint16_t* localPort, const char* devUser,
                                 const char* devPassword, const char* randsalt,
                                 const char* devVersion, const char* prefix, int portOption,
                                 int oldFlow) {
  // Null texts become empty fields and long ones are cut to fit, so addPort can read every field
  // as a terminated string.
  DeviceLoginRecord login;
  std::memset(&login, 0, sizeof login);
  copyBounded(login.devUser, sizeof login.devUser, devUser);
  copyBounded(login.devPassword, sizeof login.devPassword, devPassword);
  copyBounded(login.randsalt, sizeof login.randsalt, randsalt);
  copyBounded(login.devVersion, sizeof login.devVersion, devVersion);
  const int p2p = config_->getConfig(configP2pEnable);
  const int local = config_->getConfig(configLocalEnable);
  const int relay = config_->getConfig(configRelayEnable);
  const int tcpRelay = config_->getConfig(configTcpRelayEnable);
  // Ports may share a tunnel only when a direct kind (P2P or local) is on and both relay kinds are
  // off. With the default options P2P, local and UDP relay are 1 and TCP relay is 0, so
  // tunnelReuse is false. newFlow is then false as well, whatever oldFlow says, because the relay
  // option is 1.
  const bool tunnelReuse = (p2p == 1 || local == 1) && relay == 0 && tcpRelay == 0;
  const bool newFlow = oldFlow == 0 && relay != 1;
  const bool added = addPort(deviceId, remoteIp, remotePort, localPort, &login, newFlow, prefix,
                             portOption, tunnelReuse);
  std::memset(login.devPassword, 0, sizeof login.devPassword);
  return added;
}

bool CProxyClientImpl::addPort(const char* deviceId, const char* remoteIp, uint16_t remotePort,
                               uint16_t* localPort, const DeviceLoginRecord* login, bool newFlow,
                               const char* prefix, int portOption, bool tunnelReuse) {
  // The device key is built from the id and the prefix, and it identifies the device in the link
  // and tunnel maps. An empty key ends the call before a socket is made or an event can be sent.
  const std::string key = makeDeviceKey(orEmpty(deviceId), orEmpty(prefix));
  if (key.empty() || localPort == nullptr || login == nullptr) {
    SIG_LOG(1, "%p did is null\n", this);
    return false;
  }
  // Delivers itself on return, but only once set() has given it a type. createLocalPort works on a
  // copy: a failure is reported by that copy while this one stays at proxyEventNone, so the
  // callback hears of it once.
  ProxyEvent event(&eventCallback_);
  Memory::SharedPtr<DAZEzaruz::Socket> listener(new DAZEzaruz::Socket(0));
  if (!createLocalPort(key, orEmpty(remoteIp), remotePort, localPort, event, listener))
    return false;
  {
    Infra::CMutexGuard guard(errorLock_);
    linkErrorMap_.erase(*localPort);
  }
  {
    Infra::CMutexGuard guard(channelLock_);
    // The port number may have served before. A leftover error or ended mark would make
    // getChannelState answer for the old mapping while the new link is still negotiating.
    endedPorts_.erase(*localPort);
  }
  if (!tunnelReuse || !handleTunnelReuse(*localPort, key))
    addLink(*localPort, remotePort, newFlow, tunnelReuse, portOption, orEmpty(prefix), key, *login);
  // Registered last: onTcpAccept looks the descriptor up in portResource_, and the port should
  // have its link or shared tunnel before connections are taken.
  reactor_->registFd(listener->getFd(), FdHandler::fromMember<&CProxyClientImpl::onTcpAccept>(this));
  event.set(*localPort, proxyEventAddPortSuccess, "add port success");
  return true;
}

// On success *localPort holds the port read back from the bound address, and portResource_ shares
// the listening socket with the caller. The mapping is added only after listen() succeeds, so a
// failed call leaves no entry for the new socket.
bool CProxyClientImpl::createLocalPort(const std::string& key, const char* remoteIp,
                                       uint16_t remotePort, uint16_t* localPort, ProxyEvent event,
                                       Memory::SharedPtr<DAZEzaruz::Socket> socket) {
  if (key.empty()) {
    SIG_LOG(1, "null uuid\n");
    return false;
  }
  std::string bindIp;
  if (!mapBindAddress(bindIp)) {
    SIG_LOG(1, "%p %s [%.64s] is not an IPv4 address, local port[%d]\n", this, kMapBindSetting,
            bindIp.c_str(), *localPort);
    SIG_LOG(1, "%p %s bind socket fail, local port[%d]\n", this, logForm(key).c_str(), *localPort);
    event.set(*localPort, proxyEventPortFail, "bind socket fail");
    return false;
  }
  DAZEzaruz::Address local(bindIp.c_str(), *localPort);
  if (socket->bind(local) != 0) {
    SIG_LOG(1, "%p %s bind socket fail, local port[%d]\n", this, logForm(key).c_str(), *localPort);
    event.set(*localPort, proxyEventPortFail, "bind socket fail");
    return false;
  }
  *localPort = local.getPort();
  SIG_LOG(4, "%p %s bind local port[%d] success, remote port:%d\n", this, logForm(key).c_str(),
          *localPort, remotePort);
  if (std::strcmp(remoteIp, "127.0.0.1") != 0 && std::strcmp(remoteIp, "::1") != 0) {
    SIG_LOG(1, "%p %s remoteIp is illegal [%s]\n", this, logForm(key).c_str(), remoteIp);
    socket->close();
    return false;
  }
  PortKey portKey;
  portKey.deviceKey = key;
  portKey.remoteIp = remoteIp;
  portKey.remotePort = remotePort;
  // An entry for this port belongs to an earlier mapping, whose link, tunnel and descriptor must
  // go first. It has to happen before add(): release() works by port number and would otherwise
  // take out the new entry.
  if (portResource_.isMapped(*localPort)) {
    SIG_LOG(2, "local Port[%d] has mapped, remove it.\n", *localPort);
    release(*localPort);
  }
  if (socket->listen(mappedPortBacklog) != 0) {
    SIG_LOG(1, "listen socket fail,local port[%d]\n", *localPort);
    event.set(*localPort, proxyEventPortFail, "listen socket fail");
    return false;
  }
  portResource_.add(*localPort, portKey, socket);
  return true;
}

// Gathers all that the link needs into one parameter, creates the link and hands it to the driver.
// The map entry is written under linkLock_; from then on channelState answers connecting for the
// port as long as no tunnel or error is recorded.
void CProxyClientImpl::addLink(uint16_t localPort, uint16_t remotePort, bool newFlow,
                               bool tunnelReuse, int portOption, const std::string& prefix,
                               const std::string& key, const DeviceLoginRecord& login) {
  LinkThroughParam param;
  // The clock every cost of the link is read against.
  param.startTimeMs = linkNowMs();
  char timeText[64] = {0};
  Infra::CTime::now().format(timeText, "yyyy-MM-dd HH:mm:ss", 0);
  param.startTimeText = timeText;
  param.p2pClient = p2pClient_;
  param.config = config_;
  param.serverInfo = serverInfo_;
  param.newFlow = newFlow;

  LinkPeerInfo& peer = param.peer;
  peer.deviceKey = key;
  // The remote port is appended, so one uuid gives a different client id per service: "abc" with
  // port 80 becomes "abc:80". Without a uuid the field is left as it was constructed.
  if (!uuid_.empty()) peer.clientId = uuid_ + ":" + std::to_string(remotePort);
  if (!prefix.empty()) peer.pid = prefix;
  peer.p2pId = makeP2pId(this);
  peer.devUser = login.devUser;
  peer.devPassword = login.devPassword;
  peer.randSalt = login.randsalt;
  const std::string version = login.devVersion;
  // One argument can carry two versions split at the first bar: "2.0|1.3" gives devVersion "2.0"
  // and devSVersion "1.3". Without a bar the whole text is devVersion.
  const size_t bar = version.find('|');
  peer.devVersion = bar == std::string::npos ? version : version.substr(0, bar);
  if (bar != std::string::npos) peer.devSVersion = version.substr(bar + 1);
  peer.localPort = localPort;
  peer.remotePort = remotePort;
  peer.portOption = portOption;
  peer.option24 = config_->getConfig(configTransType) != 0;
  peer.option25 = config_->getConfig(configTransType2) != 0;

  if (peer.devUser.empty()) SIG_LOG(2, "%p empty dev username,localPort:%d\n", this, localPort);
  if (peer.devPassword.empty()) SIG_LOG(2, "%p empty dev paasword,localPort:%d\n", this, localPort);
  if (peer.randSalt.empty()) SIG_LOG(2, "%p empty randsalt,localPort:%d\n", this, localPort);

  LinkClientPtr link(new CLinkThroughClient(param));
  // Set before the driver receives the link, so the link is already marked when the driver first
  // handles it.
  link->setSharedTunnel(tunnelReuse ? 1 : 0);
  eventDriver_->addLinkClient(link);
  size_t linkSize = 0;
  {
    Infra::CMutexGuard guard(linkLock_);
    linkMap_[localPort] = link;
    linkSize = linkMap_.size();
  }
  eventDriver_->wake();  // the tick polls a racing link every pass
  SIG_LOG(4,
          "%p peer version:%s,sVersion:%s,localPort:%d,p2pid:%s,clientid:%s,link through:%p, "
          "linkSize:%u\n",
          this, peer.devVersion.c_str(), peer.devSVersion.c_str(), localPort, peer.p2pId.c_str(),
          peer.clientId.c_str(), static_cast<void*>(link.get()), static_cast<unsigned>(linkSize));
}

// Looks for a link that is still negotiating with the same device, then for a finished tunnel, and
// enters the same object under the new port. With port 8001 already linked to a device, adding
// 8002 creates no second link; both ports then point to one object. False means that the caller
// has to create a link.
bool CProxyClientImpl::handleTunnelReuse(uint16_t localPort, const std::string& key) {
  {
    Infra::CMutexGuard guard(linkLock_);
    for (const auto& entry : linkMap_) {
      if (entry.second->getDeviceKey() != key) continue;
      // The pointer is copied before the map is changed, and the function returns right after the
      // insertion, so the loop does not continue over a modified map.
      LinkClientPtr link = entry.second;
      linkMap_[localPort] = link;
      SIG_LOG(4, "%p tunnel reuse link localPort:%u,p2pid:%s,linkSize:%u\n", this, localPort,
              logForm(key).c_str(), static_cast<unsigned>(linkMap_.size()));
      return true;
    }
  }
  Infra::CMutexGuard guard(channelLock_);
  for (const auto& entry : channelMap_) {
    if (entry.second->getDeviceId() != key) continue;
    ChannelClientPtr channel = entry.second;
    channelMap_[localPort] = channel;
    SIG_LOG(4, "%p tunnel reuse channel localPort:%u,p2pid:%s,linkSize:%u\n", this, localPort,
            logForm(key).c_str(), static_cast<unsigned>(channelMap_.size()));
    return true;
  }
  return false;
}

// Answers true for an unmapped port as well; release() then finds nothing to undo and logs
// "failed".
bool CProxyClientImpl::deletePort(uint16_t localPort) {
  SIG_LOG(4, "%p deletePort port[%d]\n", this, localPort);
  release(localPort);
  return true;
}

// Undoes a mapping in stages: the link, the tunnel, then the listening socket. Each stage copes
// with its part being absent, so it can be called for a port in any state.
void CProxyClientImpl::release(uint16_t localPort) {
  LinkClientPtr link;
  bool stillHeld = false;
  {
    Infra::CMutexGuard guard(linkLock_);
    LinkMap::iterator it = linkMap_.find(localPort);
    if (it != linkMap_.end()) {
      link = it->second;
      linkMap_.erase(it);
      // A link may serve several ports through handleTunnelReuse. If 8001 and 8002 share one,
      // deleting 8001 only drops its entry; deleting 8002 finds no other holder, so the link is
      // reported and taken from the driver. Both calls are made after linkLock_ is left.
      for (const auto& entry : linkMap_) stillHeld = stillHeld || entry.second.get() == link.get();
    }
  }
  if (link && !stillHeld) {
    link->reportTraversalInfo(traversalCallback_, traversalExCallback_,
                              CP2PTraversalInfoHandler::linkTypeUnset);
    eventDriver_->removeLinkClient(link);
  }
  ChannelClientPtr channel;  // destroyed once the lock is left
  {
    // The tunnel drains apart from the port while its sessions hold bytes
    // for their local ends; a draining session is never cut here.
    Infra::CMutexGuard guard(channelLock_);
    channel = unmapTunnel(channelMap_, drainingTunnels_, localPort, Infra::monotonicMilliseconds());
    endedPorts_.erase(localPort);
  }
  channel.reset();
  int fd = -1;
  // The descriptor is fetched and taken off the reactor while portResource_ still holds the
  // socket. After remove() it could no longer be looked up by port.
  const bool found = portResource_.getFd(localPort, fd);
  if (found) reactor_->unregistFd(fd);
  portResource_.remove(localPort);
  SIG_LOG(4, "%p release port[%d] %s\n", this, localPort, found ? "success" : "failed");
}

int CProxyClientImpl::serverState() {
  return p2pClient_->isServerOnline(serverStateTimeoutMs) ? 3 : 2;
}

int CProxyClientImpl::getState(const char* deviceId, const char* prefix, unsigned timeoutMs) {
  const std::string key = makeDeviceKey(orEmpty(deviceId), orEmpty(prefix));
  if (key.empty()) {
    SIG_LOG(1, "invalid uuid\n");
    return 2;
  }
  // The answer of isDeviceOnline is passed on unchanged; an empty key was answered with 2 above,
  // without asking p2pClient_.
  return p2pClient_->isDeviceOnline(key.c_str(), timeoutMs);
}

bool CProxyClientImpl::getDeviceInfo(const char* deviceId, int size, char* buffer,
                                     const char* prefix, int timeoutMs) {
  return p2pClient_->getDeviceInfo(orEmpty(deviceId), size, buffer, orEmpty(prefix), timeoutMs);
}

// The sources are asked in order of weight: a mapped tunnel, then the mark of an ended one, then
// the last link error. A live tunnel therefore hides an old error. channel is filled whenever a
// tunnel is mapped, even if it is not connected, so callers must check the state as well as the
// pointer.
int CProxyClientImpl::getChannelState(uint16_t localPort, ChannelClientPtr& channel) {
  {
    Infra::CMutexGuard guard(channelLock_);
    ChannelMap::iterator it = channelMap_.find(localPort);
    if (it != channelMap_.end()) {
      channel = it->second;
      switch (channel->getState()) {
        case proxyChannelStateConnSuccess: return 1;
        case proxyChannelStateDisconnect: return 11;
        default: return 0;
      }
    }
    // Its tunnel ended and left it (it may still drain apart from it).
    if (endedPorts_.count(localPort) != 0) return portStateDisconnected;
  }
  Infra::CMutexGuard guard(errorLock_);
  std::map<uint16_t, int>::const_iterator it = linkErrorMap_.find(localPort);
  if (it == linkErrorMap_.end()) return portStateUnknown;
  switch (it->second) {
    case linkErrUnauthorized: return portStateUnauthorized;
    case linkErrDeviceOffline: return portStateDeviceOffline;
    case linkErrIceThreadFail: return portStateIceThreadFail;
    case linkErrIceFail: return portStateIceFail;
    case linkErrP2pChannelTimeout: return portStateP2pChannelTimeout;
    case linkErrDevPwdAuthFail: return portStateDevAuthFail;
    case linkErrDevPwdSaltInvalid: return portStateDevSaltInvalid;
    case linkErrLimitedDevice: return portStateLimitedDevice;
    default: return portStateUnknown;
  }
}

// Combines the tunnel's state with the question whether a link is still negotiating. linkDesc is
// optional; it is zeroed first, so without a tunnel the caller reads zeros and not old contents.
int CProxyClientImpl::channelState(uint16_t localPort, ChannelLinkDesc* linkDesc) {
  if (linkDesc != nullptr) std::memset(linkDesc, 0, sizeof *linkDesc);
  bool negotiating = false;
  {
    Infra::CMutexGuard guard(linkLock_);
    // Read before the tunnel is looked up. If the link leaves the map in between and neither
    // tunnel, ended mark nor error is found, the answer is still connecting and not unknown.
    negotiating = linkMap_.count(localPort) != 0;
  }
  ChannelClientPtr channel;
  const int state = getChannelState(localPort, channel);
  if (channel && linkDesc != nullptr) channel->getLinkInfo(*linkDesc);
  if (state == portStateConnected) return portStateConnected;
  if (state == portStateUnknown) return negotiating ? portStateConnecting : portStateUnknown;
  if (state >= portStateUnauthorized && state <= portStateDisconnected) return state;
  return portStateConnecting;
}

// Returns a shared pointer, so the tunnel stays alive for the caller even if the port is released
// once the lock is left.
CProxyClientImpl::ChannelClientPtr CProxyClientImpl::tunnelOf(uint16_t localPort) {
  Infra::CMutexGuard guard(channelLock_);
  ChannelMap::const_iterator it = channelMap_.find(localPort);
  return it == channelMap_.end() ? ChannelClientPtr() : it->second;
}

bool CProxyClientImpl::onTcpAccept(int fd) {
  uint16_t localPort = 0;
  PortKey key;
  CPortResource::SocketPtr listener;
  if (!portResource_.get(fd, localPort, key, listener)) {
    SIG_LOG(1, "can't find info with fd[%d]\n", fd);
    return false;
  }
  // Until the socket would block: a burst of connects is taken in one
  // pass, not one connection per pass.
  SIG_LOG(4, "%p ProxyClient accept fd[%d],localport[%d]\n", this, fd, localPort);
  // The cap keeps one busy port from holding up the rest of the driver's work. With 200
  // connections waiting, one call takes 64 and leaves the others in the backlog for later calls.
  for (int i = 0; i < acceptsPerPass; ++i) {
    DAZEzaruz::Address peer;
    const int accepted = listener->accept(peer, 0);
    if (accepted <= 0) {
      // The listening socket stays: a failed accept (descriptors running
      // out, a connection reset before it was taken) must not end the
      // mapping for good. Out of descriptors or memory, the pending
      // connection stays readable: the port rests a while off the reactor
      // (its readiness would wake the driver again and again) instead of
      // failing on every pass.
      const int error = DAZEzaruz::sockLastError(fd);
      if (error == vxplat::WSAEWOULDBLOCK) return true;  // all taken
      if (error == vxplat::WSAEMFILE || error == vxplat::WSAENOBUFS) {
        // Keyed by the listening descriptor. resumePausedAccepts registers it again on the first
        // tick after the 100 ms have passed, and onDriverIdle counts this time among its deadlines
        // so that the driver wakes for it.
        acceptPausedUntil_[fd] = Infra::monotonicMilliseconds() + acceptBackoffMs;
        reactor_->unregistFd(fd);
        SIG_LOG(1, "accept fail, ret[%d], error[%d], localport[%d]: no descriptor or memory, pause %d ms\n",
                accepted, error, localPort, static_cast<int>(acceptBackoffMs));
        return true;
      }
      SIG_LOG(1, "accept fail, ret[%d]\n", accepted);
      return true;
    }
    const char* peerIp = peer.getIp();
    SIG_LOG(4, "%p ProxyClient accepted fd[%d], remoteport[%u],remoteIp[%s], localport[%d]\n", this,
            accepted, static_cast<unsigned>(peer.getPort()), orEmpty(peerIp), localPort);
    Infra::CMutexGuard guard(acceptLock_);
    // Only queued here; createTcpSession matches the socket with a tunnel on the tick. The port
    // number is stored, not the listener, so the mapping is looked up afresh at that point.
    acceptQueue_.push_back(AcceptedSocket{accepted, localPort, 0});
  }
  return true;
}

void CProxyClientImpl::resumePausedAccepts() {
  if (acceptPausedUntil_.empty()) return;
  const uint64_t now = Infra::monotonicMilliseconds();
  for (auto it = acceptPausedUntil_.begin(); it != acceptPausedUntil_.end();) {
    if (now < it->second) {
      ++it;
      continue;
    }
    // Only while the port is still mapped to it.
    uint16_t localPort = 0;
    PortKey key;
    CPortResource::SocketPtr listener;
    if (portResource_.get(it->first, localPort, key, listener))
      reactor_->registFd(it->first, FdHandler::fromMember<&CProxyClientImpl::onTcpAccept>(this));
    it = acceptPausedUntil_.erase(it);
  }
}

// Runs one pass of upkeep in a fixed order. Tunnels are checked and links polled before the
// accepted sockets are handed out, so createTcpSession sees the maps as these steps left them. A
// step added here with a deadline of its own must also be counted in onDriverIdle, or the driver
// may sleep past it.
void CProxyClientImpl::onDriverTick() {
  resumePausedAccepts();
  longTimeTaskDeal(Infra::monotonicMilliseconds());
  queryLinkState();
  createTcpSession();
  {
    Infra::CMutexGuard guard(channelLock_);
    heartbeatTunnels(channelMap_, drainingTunnels_);
  }
  reportChannelStat();
}

// Answers how many milliseconds the driver may rest, 0 meaning not at all. It takes the earliest
// deadline of the tick's steps: with the last long task at 10000 and now at 10400, that step
// allows 600 ms, and a nearer deadline shortens it.
int CProxyClientImpl::onDriverIdle() {
  // A test's link clock moves on its own: its deadlines keep the pace.
  if (linkClockInstalled()) return 0;
  const uint64_t now = Infra::monotonicMilliseconds();
  // Each step of onDriverTick: links still racing and accepted sockets
  // waiting for their tunnel are served every pass; the rest have deadlines.
  {
    Infra::CMutexGuard guard(linkLock_);
    if (!linkMap_.empty()) return 0;
  }
  {
    Infra::CMutexGuard guard(acceptLock_);
    if (!acceptQueue_.empty()) return 0;
  }
  // The first reportChannelStat has not yet set its starting time, so there is no deadline to
  // compute from.
  if (lastStatReportTime_ == 0) return 0;
  uint64_t due = lastLongTaskTime_ + longTaskIntervalMs;
  for (const auto& paused : acceptPausedUntil_) due = std::min(due, paused.second);
  // The statistics report counts whole seconds of the wall clock.
  const int64_t wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // With the last report at second 1000 and the wall clock at 1045250 ms, 1060000 - 1045250 leaves
  // 14750 ms. An overdue report gives a negative number, which is raised to 0 below before the
  // cast to unsigned.
  const int64_t statMs = (lastStatReportTime_ + statReportIntervalSeconds) * 1000 - wallMs;
  due = std::min(due, now + static_cast<uint64_t>(std::max<int64_t>(statMs, 0)));
  {
    // Without a link clock the tunnels' clock is this monotonic one.
    Infra::CMutexGuard guard(channelLock_);
    for (const auto& entry : channelMap_) due = std::min(due, entry.second->tickDueMs(now));
    for (const ChannelClientPtr& tunnel : drainingTunnels_) due = std::min(due, tunnel->tickDueMs(now));
  }
  // The comparison comes first because both values are unsigned: subtracting a later now from due
  // would wrap to a huge rest.
  return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, CProxyEventDriver::kMaxRestMs));
}

// Runs at most once per 1000 ms. The next run is counted from the actual time of this one, so a
// late pass is not made up for: after runs at 5000 and 7300 the next is due at 8300, not at 7000.
void CProxyClientImpl::longTimeTaskDeal(uint64_t nowMs) {
  if (nowMs < lastLongTaskTime_ + longTaskIntervalMs) return;
  lastLongTaskTime_ = nowMs;
  TunnelPass pass;  // its tunnels are destroyed once the lock is left
  Infra::CMutexGuard guard(channelLock_);
  pass = checkTunnels(channelMap_, drainingTunnels_, nowMs);
  for (const ReleasedTunnel& gone : pass.portsLeft) {
    SIG_LOG(4, "%p release proxy channel client[%p], localport[%d]\n", this,
            static_cast<void*>(gone.tunnel.get()), gone.localPort);
    // Marked before the event goes out at the end of the iteration. From here getChannelState can
    // answer disconnected for the port, until addPort or release clears the mark.
    endedPorts_.insert(gone.localPort);
    ProxyEvent event(&eventCallback_);
    event.set(gone.localPort, proxyEventChannelRelease, "proxy channel release");
  }
}

void CProxyClientImpl::createTcpSession() {
  // Only as many sockets as are queued now are handled. One that is put back goes to the end and
  // waits for the next pass; a loop until the queue is empty would spin on it for as long as the
  // switch lasts.
  size_t pending = 0;
  {
    Infra::CMutexGuard guard(acceptLock_);
    pending = acceptQueue_.size();
  }
  for (size_t i = 0; i < pending; ++i) {
    AcceptedSocket accepted;
    {
      Infra::CMutexGuard guard(acceptLock_);
      if (acceptQueue_.empty()) return;
      accepted = acceptQueue_.front();
      acceptQueue_.pop_front();
    }
    const uint16_t localPort = static_cast<uint16_t>(accepted.localPort);
    PortKey key;
    // The port may have been released while the socket waited in the queue; there is no target
    // left, so the connection is reset.
    if (!portResource_.getKey(localPort, key)) {
      SIG_LOG(1, "%p can't find info,localport[%d],fd[%d]\n", this, accepted.localPort, accepted.fd);
      refuseAccepted(accepted.fd);
      continue;
    }
    ChannelClientPtr channel;
    if (getChannelState(localPort, channel) == portStateConnected) {
      const int switchState = channel->getSwitchState();
      // New sessions start only in switch states 0 and 2. In any other state the socket is kept
      // and tried again on the next tick, which onDriverIdle allows at once while the queue is not
      // empty.
      if (switchState != 0 && switchState != 2) {
        Infra::CMutexGuard guard(acceptLock_);
        acceptQueue_.push_back(accepted);  // the switch ends first
        continue;
      }
      Memory::SharedPtr<DAZEzaruz::Socket> socket(new DAZEzaruz::Socket(accepted.fd, true));
      channel->createTcpSession(socket, accepted.priority, key.remoteIp, key.remotePort);
      continue;
    }
    // Reached when the port has no connected tunnel, which includes one still negotiating: the
    // connection is not held back, and the client has to connect again. The report carries an MD5
    // digest of the device key in place of the key.
    CReportSessionInfo report;
    report.did = calcMd5Str(key.deviceKey.data(), key.deviceKey.size());
    report.status = sessionNotFoundStatus;
    report.errCode = sessionNotFoundCode;
    report.detail = "p2p channel not found,";
    report.report();
    SIG_LOG(2, "%p can't find channel or channel on connecting, please wait,localport[%d],fd[%d]\n",
            this, accepted.localPort, accepted.fd);
    refuseAccepted(accepted.fd);
  }
}

void CProxyClientImpl::reportChannelStat() {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The first call only sets the starting time, so the first report comes a full interval later
  // and not right after login.
  if (lastStatReportTime_ == 0) {
    lastStatReportTime_ = now;
    return;
  }
  if (now - lastStatReportTime_ < statReportIntervalSeconds) return;
  lastStatReportTime_ = now;
  // The figures are copied under channelLock_ and reported after it is left, so reporting does not
  // hold up other users of the tunnel map. There is one record per mapped port, so ports sharing a
  // tunnel each produce one.
  std::vector<CReportStat> stats;
  {
    Infra::CMutexGuard guard(channelLock_);
    for (const auto& entry : channelMap_) {
      CReportStat stat;
      entry.second->getStat(stat);
      const std::string deviceId = entry.second->getDeviceId();
      stat.did = calcMd5Str(deviceId.data(), deviceId.size());
      stat.p2pid = entry.second->getP2pId();
      stats.push_back(stat);
    }
  }
  for (const CReportStat& stat : stats) stat.report();
}

}  // namespace Tou
}  // namespace Vornex
