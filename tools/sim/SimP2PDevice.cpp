#include "SimP2PDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "ICEAgent/ICEAgent.h"
#include "Infra3/Time.h"
#include "Memory/Packet.h"
#include "Net/Address.h"
#include "Net/LinkClock.h"
#include "Net/Socket.h"
#include "P2PSDK/LinkRecords.h"
#include "PTCP/ChannelTypes.h"
#include "PTCP/P2pChannelMng.h"
#include "SimCrypto.h"
#include "SimDescriptor.h"
#include "SimDeviceAuth.h"
#include "SimTunnelDevice.h"
#include "SimWake.h"
#include "SimWire.h"

namespace sim {

using Vornex::DAZEzaruz::Address;
using Vornex::DAZEzaruz::ConnInfo;
using Vornex::DAZEzaruz::ICEConfig;
using Vornex::DAZEzaruz::IICEAgent;
using Vornex::DAZEzaruz::Socket;

namespace {

enum : int { kIceTimeoutMs = 2000, kChannelSize = 1200, kConnectLimitMs = 10000, kBatchMs = 20 };
// The relay's road: the client checks through the agent for 6 s from the
// moment the server's answer reaches it, which a busy machine may hold up
// for seconds after the device began; the device punches as long.
enum : int { kAgentRoadIceTimeoutMs = 6000 };

struct Datagram {
  std::string bytes;
  std::string ip;
  int port;
};

// punchOnLinkClock: the lab's clock as the link clock of this process, kept
// for the process's life (threads still read it while exit runs).
labclock::SharedLinkClock* g_processLinkClock = nullptr;
uint64_t readProcessLinkClock() { return g_processLinkClock->nowMs(); }

uint64_t nowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

Socket& socketOf(void* socket) { return *static_cast<Vornex::Tou::SocketPtr*>(socket)->get(); }

std::string field(const std::string& body, const char* name) {
  std::string value;
  bodyField(body, name, value);
  return value;
}

// "1 2 ff ..." (hexadecimal, blank-separated) into 8 bytes; false unless 8 read.
bool readIdentify(const std::string& text, uint8_t (&id)[8]) {
  const char* p = text.c_str();
  for (int i = 0; i < 8; ++i) {
    char* end = nullptr;
    unsigned long value = std::strtoul(p, &end, 16);
    if (end == p || value > 0xff) return false;
    id[i] = static_cast<uint8_t>(value);
    p = end;
  }
  return true;
}

std::string identifyText(const std::string& id) {
  std::string text;
  for (unsigned char byte : id) {
    char part[8];
    std::snprintf(part, sizeof part, "%s%x", text.empty() ? "" : " ", byte);
    text += part;
  }
  return text;
}

// "ip,ip,...:port" into candidates appended to the record.
void addCandidates(const std::string& text, ICEConfig& config) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return;
  int port = std::atoi(text.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return;
  std::string ips = text.substr(0, colon);
  size_t start = 0;
  while (start < ips.size() && config.candidateCount < 16) {
    size_t comma = ips.find(',', start);
    std::string ip = ips.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4) {
      auto& entry = config.candidates[config.candidateCount++];
      std::snprintf(entry.ip, sizeof entry.ip, "%s", ip.c_str());
      entry.port = port;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

struct IceOutcome {
  std::mutex lock;
  std::condition_variable done;
  bool called = false;
  bool ok = false;
  ConnInfo info{};
};

void onIceResult(bool ok, ConnInfo* info, void* user) {
  IceOutcome* out = static_cast<IceOutcome*>(user);
  std::lock_guard<std::mutex> guard(out->lock);
  out->called = true;
  out->ok = ok && info != nullptr;
  if (out->ok) out->info = *info;
  out->done.notify_all();
}

}  // namespace

SimP2PDevice::~SimP2PDevice() { stop(); }

void SimP2PDevice::say(const std::string& line) {
  if (events_) events_(line);
}

void SimP2PDevice::sendToServer(const std::string& text) {
  Address server(config_.serverIp.c_str(), static_cast<unsigned short>(config_.serverPort));
  socketOf(socket_).sendTo(text.data(), static_cast<int>(text.size()), server);
}

bool SimP2PDevice::registerOnce(const char* path) {
  const std::string text = std::string("ZUVUZ ") + path + config_.key + " HTTP/1.1\r\nCSeq: " +
                           std::to_string(cseq_++) + "\r\n\r\n";
  sendToServer(text);
  lastBeatMs_ = nowMs();
  return true;
}

bool SimP2PDevice::start(const SimP2PDeviceConfig& config, const EventSink& events,
                         std::string& error) {
  config_ = config;
  events_ = events;
  if (config_.localAddrIv.empty()) {
    const char* iv = std::getenv("PELLIX_LOCALADDR_IV");
    if (iv) config_.localAddrIv = iv;
  }
  if (config_.key.empty() || config_.serverIp.empty() || config_.serverPort <= 0) {
    error = "a device key and the server address are needed";
    return false;
  }
  if (!config_.linkClockFile.empty()) {
    linkClock_ = labclock::SharedLinkClock::open(config_.linkClockFile, error);
    if (!linkClock_) return false;
  }
  if (agentOnLinkClock()) {
    if (!linkClock_) {
      error = config_.p2pAfterRelay ? "--p2p-after-relay needs the lab's link clock (--link-clock FILE), which "
                                      "the client reads too: its checks wait on it while the punch is held"
                                    : "the device's checks on the link clock need the clock's file";
      return false;
    }
    if (g_processLinkClock == nullptr) {
      g_processLinkClock = labclock::SharedLinkClock::open(config_.linkClockFile, error).release();
      if (g_processLinkClock == nullptr) return false;
    }
    Vornex::Tou::setLinkClock(&readProcessLinkClock);
  }
  auto* socket = new Vornex::Tou::SocketPtr(new Socket(1));
  socket_ = socket;
  Address local(config_.bindIp.c_str(), 0);
  if ((*socket)->bind(local) != 0) {
    error = "cannot bind " + config_.bindIp;
    stop();
    return false;
  }
  boundPort_ = local.getPort();
  if (config_.answerLan) {
    auto* lan = new Vornex::Tou::SocketPtr(new Socket(1));
    lanSocket_ = lan;
    Address lanPort("0.0.0.0", 28591);
    if ((*lan)->bind(lanPort) != 0) {
      error = "cannot bind 0.0.0.0:28591";
      stop();
      return false;
    }
  }
  deviceId_ = randomBytes(8);
  Vornex::DAZEzaruz::ensureICEAgentFactory();
  for (int attempt = 0; attempt < 3; ++attempt) {
    registerOnce("/setup/device/");
    char buffer[2048];
    Address from;
    const uint64_t until = nowMs() + 1000;
    while (nowMs() < until) {
      int n = (*socket)->recvFrom(buffer, sizeof buffer, from, 100);
      int status = 0;
      SimMessage answer;
      if (n > 0 && parseAnswer(std::string(buffer, static_cast<size_t>(n)), status, answer) &&
          status == 200) {
        say("registered " + config_.key + " local port " + std::to_string(local.getPort()));
        stopping_ = false;
        thread_ = std::thread(&SimP2PDevice::serve, this);
        if (lanSocket_) lanThread_ = std::thread(&SimP2PDevice::serveLan, this);
        return true;
      }
    }
  }
  error = "the server did not take the registration";
  stop();
  return false;
}

void SimP2PDevice::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (lanThread_.joinable()) lanThread_.join();
  stopWorkers();
  delete static_cast<Vornex::Tou::SocketPtr*>(socket_);
  socket_ = nullptr;
  delete static_cast<Vornex::Tou::SocketPtr*>(lanSocket_);
  lanSocket_ = nullptr;
}

void SimP2PDevice::serve() {
  servingThreadId_ = std::this_thread::get_id();
  std::vector<char> buffer(65536);
  while (!stopping_) {
    if (nowMs() - lastBeatMs_ >= static_cast<uint64_t>(config_.heartbeatMs))
      registerOnce("/heartbeat/device/");
    if (switchMode()) runHeldPunch();
    if (config_.p2pAfterRelay) runPunchesHeldForRelay();
    Address from;
    int n = socketOf(socket_).recvFrom(buffer.data(), static_cast<int>(buffer.size()), from, 10);
    if (n < 0 && !renewIfClosed(socket_)) return;
    if (n <= 0) continue;
    // What arrives within a moment goes with it, and TCP relay requests among
    // it are answered first: a punch or channel that follows takes the socket.
    std::vector<Datagram> batch;
    const char* ip = from.getIp();
    batch.push_back({std::string(buffer.data(), static_cast<size_t>(n)), ip ? ip : "", from.getPort()});
    for (const uint64_t until = nowMs() + kBatchMs; nowMs() < until;) {
      n = socketOf(socket_).recvFrom(buffer.data(), static_cast<int>(buffer.size()), from, 5);
      ip = from.getIp();
      if (n > 0)
        batch.push_back({std::string(buffer.data(), static_cast<size_t>(n)), ip ? ip : "", from.getPort()});
    }
    std::stable_partition(batch.begin(), batch.end(), [](const Datagram& d) {
      SimMessage request;
      return parseRequest(d.bytes, request) &&
             pathWord(*dialectTexts(0), request.url) == "tcprelay-channel";
    });
    for (const Datagram& d : batch) handleDatagram(d.bytes, d.ip, d.port);
  }
}

void SimP2PDevice::serveLan() {
  std::vector<char> buffer(65536);
  while (!stopping_) {
    Address from;
    int n = socketOf(lanSocket_).recvFrom(buffer.data(), static_cast<int>(buffer.size()), from, 10);
    if (n < 0 && !renewIfClosed(lanSocket_)) return;
    const char* ip = from.getIp();
    if (n > 0)
      answerLocalChannel(std::string(buffer.data(), static_cast<size_t>(n)), ip ? ip : "",
                         from.getPort());
  }
}

void SimP2PDevice::handleDatagram(const std::string& bytes, const std::string& fromIp,
                                  int fromPort) {
  // Only the server speaks signalling to the device.
  if (fromIp != config_.serverIp || fromPort != config_.serverPort) return;
  SimMessage request;
  if (!parseRequest(bytes, request)) return;  // the server's answers to path 2 and 3
  const std::string word = pathWord(*dialectTexts(0), request.url);
  if (word == "tcprelay-channel") answerTcpRelay(bytes);
  if (word == "relay-channel") answerRelayChannel(bytes);
  if (word == "p2p-channel") answerP2pChannel(bytes);
}

void SimP2PDevice::answerP2pChannel(const std::string& text) {
  SimMessage request;
  parseRequest(text, request);
  const std::string* cseqText = request.header("CSeq");
  const long long cseq = cseqText ? std::atoll(cseqText->c_str()) : 0;
  const std::string& body = request.body;
  const std::string clientAddr = field(body, "ClientIP") + ":" + field(body, "ClientPort");
  say("request from " + clientAddr);
  const std::string clientKey = field(body, "Identify") + "@" + clientAddr;
  // Its answer went from the socket the punch took; from our new socket the
  // server would name another address. Unanswered, as while a punch held
  // the device's only socket.
  if (punching(clientKey)) {
    say("resend from a client being punched: not answered");
    return;
  }
  auto answer = [&](int status, const std::vector<std::pair<std::string, std::string>>& fields) {
    sendToServer(answerText(status, cseq, fields.empty() ? "" : bodyText(*dialectTexts(0), fields),
                            std::string()));
  };
  const std::string digest = loginDigest(config_.user, config_.password, field(body, "RandSalt"));
  const std::string nonce = field(body, "Nonce");
  const std::string sentAddr = field(body, "LocalAddr");
  const bool unproven = config_.olderDevice && field(body, "DevAuth").empty();
  if (!unproven && (field(body, "UserName") != config_.user ||
                    field(body, "DevAuth") !=
                        devAuth(digest, nonce, field(body, "CreateDate"), sentAddr))) {
    say("refused: wrong device password proof");
    answer(403, {{"ErrCode", "3"}, {"Error", "device password"}});
    return;
  }
  const bool v2 = field(body, "IpEncrptV2") == "true";
  const bool fast = sVersionAtLeast110();
  std::string clientLan;
  if (v2) {
    if (!decryptLocalAddr(digest, nonce, fast, config_.localAddrIv, sentAddr, clientLan)) {
      say("refused: cannot read the client's addresses");
      answer(403, {{"ErrCode", "4"}});
      return;
    }
  } else if (field(body, "IpEncrpt") == "true") {
    clientLan = complementAddrList(sentAddr);
  } else {
    clientLan = sentAddr;
  }
  uint8_t clientId[8];
  if (!readIdentify(field(body, "Identify"), clientId)) {
    answer(400, {});
    return;
  }

  // Our own addresses, the socket's port.
  std::list<std::string> ips;
  Address::getLocalIP(ips);
  Address bound;
  socketOf(socket_).getLocalAddress(bound);
  std::string ownLan;
  for (const std::string& ip : ips) ownLan += (ownLan.empty() ? "" : ",") + ip;
  ownLan += ":" + std::to_string(bound.getPort());
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("Identify", identifyText(deviceId_));
  if (v2) {
    const std::string ownNonce = std::to_string(std::rand());
    fields.emplace_back("Nonce", ownNonce);
    fields.emplace_back("LocalAddr",
                        encryptLocalAddr(digest, ownNonce, fast, config_.localAddrIv, ownLan));
    fields.emplace_back("IpEncrptV2", "true");
  } else {
    fields.emplace_back("LocalAddr", ownLan);
  }
  fields.emplace_back("version", config_.version);
  fields.emplace_back("sVersion", config_.sVersion);
  const bool askedTransType = !field(body, "TransType").empty();
  if (askedTransType) fields.emplace_back("TransType", std::to_string(config_.transType));
  fields.emplace_back("Policy", config_.policy);
  fields.emplace_back("NatValueT", std::to_string(config_.natValueT));
  fields.emplace_back("RealNatValueT", std::to_string(config_.realNatValueT));
  if (switchMode() && clientKey != lastClientId_) stopLinkClockBeforePunchedTry(body);
  if ((config_.punchOnLinkClock || config_.p2pAfterRelay) && clientKey != lastClientId_)
    stopLinkClockBeforeCheckedTry(body);
  answer(200, fields);

  // A client told that the policy forbids P2P does not punch; waiting here
  // would keep the device from the relay request that follows. The relay's
  // own road through this request (the agent as PubAddr) still punches.
  if (!policyAllowsP2p() && field(body, "PubAddr").empty()) {
    say("no punch: the policy forbids p2p");
    return;
  }
  if (!config_.punchP2p && field(body, "PubAddr").empty()) {
    say("no punch: told not to");
    return;
  }
  if (clientKey == lastClientId_) return;  // a resend: answered again, punch already run
  lastClientId_ = clientKey;

  Session session;
  session.transType = askedTransType ? config_.transType : 0;
  ICEConfig& ice = session.ice;
  std::memset(&ice, 0, sizeof ice);
  ice.fd = socketOf(socket_).getFd();
  std::memcpy(ice.localId, deviceId_.data(), 8);
  std::memcpy(ice.peerId, clientId, 8);
  // The relay's road names the agent alone, with no LAN addresses: the
  // device punches the agent only. Punching the client's mapped address as
  // well opened a direct path now and then, which the client's checks took
  // instead of the agent's.
  const bool agentRoad = clientLan.empty() && !field(body, "PubAddr").empty();
  ice.timeoutMs = agentRoad ? static_cast<int>(kAgentRoadIceTimeoutMs) : static_cast<int>(kIceTimeoutMs);
  addCandidates(clientLan, ice);
  addCandidates(field(body, "PubAddr"), ice);  // the relay agent, on the relay's road
  if (!agentRoad) addCandidates(clientAddr, ice);  // the client's mapped address last
  ice.localNatValue = config_.natValueT;
  ice.peerNatValue = std::atoi(field(body, "NatValueT").c_str());
  if (switchMode()) {
    if (punchNow(session, body) && punch(session, socket_)) say("session ended");
    return;
  }
  if (config_.p2pAfterRelay && field(body, "PubAddr").empty() &&
      holdPunchForRelay(session, clientKey, field(body, "ClientIP")))
    return;
  startPunch(session, clientKey);
}

bool SimP2PDevice::sVersionAtLeast110() const {
  unsigned a = 0, b = 0, c = 0;
  std::sscanf(config_.sVersion.c_str(), "%u.%u.%u", &a, &b, &c);
  return a > 1 || (a == 1 && b >= 1);
}

bool SimP2PDevice::punch(Session& session, void* pathSocket) {
  IICEAgent* agent = Vornex::DAZEzaruz::createICEAgent();
  if (agent == nullptr) {
    say("punch failed: no agent");
    return false;
  }
  IceOutcome outcome;
  agent->setConfig(session.ice);
  agent->setConnInfoHandler(Vornex::DAZEzaruz::ConnInfoHandler::fromFunction(&onIceResult),
                            &outcome);
  if (!config_.version.empty()) agent->enableByteInversion();  // as the client decides
  bool started = agent->startConnectCheck();
  if (started) {
    std::unique_lock<std::mutex> guard(outcome.lock);
    if (agentOnLinkClock()) {
      // The budget runs on the lab's clock, which stands while the lab waits
      // for the client: the agent ends the checks, not real time.
      while (!outcome.called && !stopping_)
        outcome.done.wait_for(guard, std::chrono::milliseconds(100), [&] { return outcome.called; });
    } else {
      outcome.done.wait_for(guard, std::chrono::milliseconds(session.ice.timeoutMs * 4),
                            [&] { return outcome.called; });
    }
  }
  ConnInfo info;
  bool ok;
  {
    std::lock_guard<std::mutex> guard(outcome.lock);
    ok = outcome.called && outcome.ok;
    info = outcome.info;
  }
  agent->release();
  if (!ok) {
    say("punch failed");
    return false;
  }
  say(std::string("punched local ") + info.local.ip + ":" + std::to_string(info.local.port) +
      " remote " + info.remote.ip + ":" + std::to_string(info.remote.port));
  if (switchMode() && offerToRelayTunnel(info, session.transType)) return true;
  return serveChannel(info, session.transType, pathSocket);
}

void SimP2PDevice::releaseChannel(const Vornex::Tou::P2PChannelPtr& channel) {
  if (!channel) return;
  channel->stopRecvTimer();
  Vornex::Tou::CP2pChannelMng::removeChannel(channel);
}

bool SimP2PDevice::renewSocket(void* pathSocket) {
  auto& held = *static_cast<Vornex::Tou::SocketPtr*>(pathSocket);
  const bool lan = pathSocket == lanSocket_;
  held->setOwnsFd(false);  // the number is no longer ours: never close it again
  Vornex::Tou::SocketPtr fresh(new Socket(1));
  Address local(lan ? "0.0.0.0" : config_.bindIp.c_str(), static_cast<unsigned short>(lan ? 28591 : boundPort_));
  // The transport may let go of the old descriptor (and its port) a while
  // later: the LAN socket must keep its port; the device's own takes another
  // and registers it.
  bool bound = false;
  for (int attempt = 0; attempt < 100 && !(bound = fresh->bind(local) == 0) && !stopping_; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!bound && !lan) {
    fresh = Vornex::Tou::SocketPtr(new Socket(1));
    local = Address(config_.bindIp.c_str(), 0);
    bound = fresh->bind(local) == 0;
  }
  if (!bound) {
    say(std::string(lan ? "LAN" : "device") + " socket closed and cannot be bound again: no longer served");
    return false;
  }
  held = fresh;
  say(std::string(lan ? "LAN" : "device") + " socket bound again on port " + std::to_string(local.getPort()));
  if (!lan && local.getPort() != boundPort_) {
    boundPort_ = local.getPort();
    registerOnce("/setup/device/");  // the server forwards to the new address
  }
  return true;
}

bool SimP2PDevice::renewIfClosed(void* pathSocket) {
  if (!descriptorClosed(socketOf(pathSocket).getFd())) return true;
  return renewSocket(pathSocket);
}

Vornex::Tou::P2PChannelPtr SimP2PDevice::makeChannel(const ConnInfo& info, int transType, int linkType,
                                                     void* pathSocket, Vornex::Tou::SocketPtr& path, SimWake& wake) {
  path = *static_cast<Vornex::Tou::SocketPtr*>(pathSocket);
  if (info.fd != path->getFd()) path = Vornex::Tou::SocketPtr(new Socket(info.fd, true));
  Vornex::Tou::P2PChannelPtr channel;
  Vornex::Tou::CP2pChannelMng::create(
      channel, 0, config_.channelBufferBytes, config_.channelBufferBytes,
      wake.readable(), &info, path, config_.key.c_str(),
      linkType, kChannelSize, transType, "sim", config_.sVersion, 0,
      true, 0);
  if (!channel || !channel->listen()) {
    say("channel unavailable for transport " + std::to_string(transType));
    releaseChannel(channel);
    return Vornex::Tou::P2PChannelPtr();
  }
  channel->setWritable(wake.writable());
  return channel;
}

bool SimP2PDevice::serveChannel(const ConnInfo& info, int transType, void* pathSocket,
                                const std::string& relayClient) {
  // Outlives the channel, whose callbacks signal it; shared, since a punched
  // channel handed to the relay tunnel it belongs to takes it along.
  std::shared_ptr<SimWake> wake = std::make_shared<SimWake>();
  Vornex::Tou::SocketPtr path;
  const int linkType = relayClient.empty() ? Vornex::Tou::linkThroughP2P : Vornex::Tou::linkThroughRelay;
  Vornex::Tou::P2PChannelPtr channel = makeChannel(info, transType, linkType, pathSocket, path, *wake);
  if (!channel) return false;
  bool handedOff = false;
  if (config_.serveTunnel)
    handedOff = tunnelOver(channel, path, info, transType == Vornex::Tou::transTypeNolt ? "nolt" : "ptcp", *wake,
                           relayClient, relayClient.empty() ? wake : std::shared_ptr<SimWake>());
  else
    echoOver(*channel, *wake);
  if (!handedOff) releaseChannel(channel);
  auto& held = *static_cast<Vornex::Tou::SocketPtr*>(pathSocket);
  const bool onHeld = path.get() == held.get();
  const bool ownSocket = (pathSocket == socket_ || pathSocket == lanSocket_) && onHeld;
  if (onHeld && transType == Vornex::Tou::transTypeNolt) {
    channel.reset();  // the last reference (unless handed off): nolt closes the descriptor with it
    path.reset();
    if (ownSocket)
      renewSocket(pathSocket);
    else
      held->setOwnsFd(false);  // a worker's socket goes with it: never close the number again
  }
  return true;
}

bool SimP2PDevice::policyAllowsP2p() const {
  size_t start = 0;
  for (;;) {
    const size_t comma = config_.policy.find(',', start);
    if (config_.policy.compare(start, comma == std::string::npos ? std::string::npos : comma - start, "p2p") == 0)
      return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

bool SimP2PDevice::channelAlive(Vornex::Tou::CP2PChannel& channel, bool& connected, uint64_t begun) {
  const uint64_t now = Vornex::Tou::linkNowMs();
  // The channel measures its connect time-out on the library's monotonic
  // clock and its silence on the silence clock.
  channel.heartbeat(Vornex::Infra::monotonicMilliseconds());
  channel.longTimeTaskDeal(Vornex::Tou::channelSilenceNowMs());
  const int state = channel.getState();
  if (state == Vornex::Tou::ptcpChannelStateConnSuccess && !connected) {
    connected = true;
    say("channel connected");
  }
  if (stopping_ || state == Vornex::Tou::ptcpChannelStateConnFail ||
      state == Vornex::Tou::ptcpChannelStateDisconnect || (!connected && now - begun > kConnectLimitMs))
    return false;
  if (onServingThread() && now - lastBeatMs_ >= static_cast<uint64_t>(config_.heartbeatMs))
    registerOnce("/heartbeat/device/");
  return true;
}

void SimP2PDevice::echoOver(Vornex::Tou::CP2PChannel& channel, SimWake& wake) {
  bool connected = false;
  const uint64_t begun = Vornex::Tou::linkNowMs();  // a lab standing the clock holds the connect limit
  // A stream transport (nolt) may take only part of a packet when its send
  // buffer has room for less: the rest goes out before anything else. (Sent
  // again whole, the part it took was echoed twice.)
  std::string rest;
  while (channelAlive(channel, connected, begun)) {
    bool moved = false;
    bool full = false;
    Vornex::Memory::CPacket packet;
    while (!rest.empty()) {
      Vornex::Memory::CPacket part(rest.size(), 0);
      std::memcpy(part.getBuffer(), rest.data(), rest.size());
      const int took = channel.send(part);
      if (took <= 0) {
        full = true;
        break;
      }
      rest.erase(0, static_cast<size_t>(took));
      moved = true;
    }
    while (rest.empty() && channel.recv(packet) > 0) {
      const int size = static_cast<int>(packet.size());
      const int took = channel.send(packet);
      if (took <= 0) {
        full = true;  // the send side is full: again once it has room
        break;
      }
      if (took < size)
        rest.assign(reinterpret_cast<const char*>(packet.getBuffer()) + took, static_cast<size_t>(size - took));
      channel.popRecv();
      echoed_ += static_cast<uint64_t>(size);
      moved = true;
    }
    // Data and room are told by the channel's callbacks (room by PTCP only:
    // the other kinds are looked at again soon).
    if (!moved) wake.wait(full ? 1 : SimTunnelDevice::kIdleWaitMs);
  }
  say("closed after echoing " + std::to_string(echoed_.load()) + " bytes");
}

bool SimP2PDevice::tunnelOver(const Vornex::Tou::P2PChannelPtr& channel, const Vornex::Tou::SocketPtr& socket,
                              const ConnInfo& path, const char* transport, SimWake& wake,
                              const std::string& relayClient, const std::shared_ptr<SimWake>& handOffWake) {
  bool connected = false;
  const uint64_t begun = Vornex::Tou::linkNowMs();  // a lab standing the clock holds the connect limit
  SimTunnelConfig tunnelConfig;
  tunnelConfig.transport = transport;
  tunnelConfig.bufferBytes = config_.channelBufferBytes;
  tunnelConfig.noltSize = kChannelSize;
  tunnelConfig.finAfterReplyBytes = config_.finAfterReplyBytes;
  tunnelConfig.finReplyAtMostBytes = config_.finReplyAtMostBytes;
  // A relay tunnel in switch mode takes a punched channel as its P2P leg,
  // once it heard from its client.
  const bool relay = !relayClient.empty();
  const bool joinable = relay && switchMode();
  bool claimed = false;
  bool listed = false;  // a relay tunnel, found by its token
  bool carried = false;  // a relay tunnel's first session ran (p2pAfterRelay)
  bool handedOff = false;
  {
    SimTunnelDevice tunnel(&wake);
    say(std::string("serving the tunnel over ") + transport);
    // A punched channel whose client resumes a paused relay tunnel on it
    // (its token) goes to that tunnel, which answers the Resume there and
    // carries its sessions on it from then on.
    if (handOffWake)
      tunnel.setResumeElsewhere([&](const std::string& token, const Vornex::Tou::P2PChannelPtr& punched) {
        std::lock_guard<std::mutex> guard(relayLock_);
        auto paused = relayTunnels_.find(token);
        if (paused == relayTunnels_.end()) return false;
        handOffWake->forwardTo(&paused->second->wake());
        paused->second->switcher().offerChannel(punched, handOffWake, token);
        handedOff = true;
        say("punched channel handed to the relay tunnel it resumes");
        return true;
      });
    // The tunnel's current channel: after a move to the P2P leg the relay is
    // no longer kept alive (its heartbeat would still send on it).
    tunnel.serveAdopted(tunnelConfig, channel, socket, path,
                        [this](const std::string& line) { say("tunnel " + line); },
                        [&] {
                          if (handedOff) return false;
                          const bool alive = channelAlive(*tunnel.channel(), connected, begun);
                          if (relay && !listed) {
                            std::lock_guard<std::mutex> guard(relayLock_);
                            relayTunnels_[tunnel.switcher().token()] = &tunnel;
                            listed = true;
                          }
                          if (joinable && !claimed && connected && tunnel.heardFromClient()) {
                            std::lock_guard<std::mutex> guard(relayLock_);
                            if (relayTunnel_ == nullptr) relayTunnel_ = &tunnel;
                            claimed = relayTunnel_ == &tunnel;
                          }
                          if (claimed) {
                            relayTunnelBytes_ = tunnel.switcher().sentBytes();
                            relayTunnelConnected_ = true;
                          }
                          if (relay && config_.p2pAfterRelay && !carried && tunnel.carriedASession()) {
                            relayTunnelCarried(relayClient);
                            carried = true;
                          }
                          return alive;
                        });
    if (carried) relayTunnelEnded(relayClient);
    std::lock_guard<std::mutex> guard(relayLock_);
    if (listed) relayTunnels_.erase(tunnel.switcher().token());
    if (claimed) {
      relayTunnel_ = nullptr;
      relayTunnelConnected_ = false;
      relayTunnelBytes_ = 0;
    }
  }
  say(handedOff ? "tunnel handed over" : "tunnel ended");
  return handedOff;
}

bool SimP2PDevice::relayRequestProven(const char* kind, const std::string& body, long long cseq) {
  say(std::string(kind) + " request from " + field(body, "ClientIP") + ":" +
      field(body, "ClientPort"));
  const std::string digest = loginDigest(config_.user, config_.password, field(body, "RandSalt"));
  if (field(body, "UserName") == config_.user &&
      field(body, "DevAuth") ==
          devAuth(digest, field(body, "Nonce"), field(body, "CreateDate"), std::string()))
    return true;
  say("refused: wrong device password proof");
  sendToServer(answerText(403, cseq, bodyText(*dialectTexts(0), {{"ErrCode", "3"}}), ""));
  return false;
}

void SimP2PDevice::answerRelayChannel(const std::string& text) {
  SimMessage request;
  parseRequest(text, request);
  long long cseq = 0;
  readCseq(request.header("CSeq"), cseq);
  const std::string& body = request.body;
  if (!relayRequestProven("relay", body, cseq)) return;
  const bool askedTransType = !field(body, "TransType").empty();
  std::vector<std::pair<std::string, std::string>> fields = {{"sVersion", config_.sVersion}};
  if (askedTransType) fields.emplace_back("TransType", std::to_string(config_.transType));
  sendToServer(answerText(200, cseq, bodyText(*dialectTexts(0), fields), std::string()));
  const std::string agent = field(body, "agentAddr");
  const size_t colon = agent.rfind(':');
  if (colon == std::string::npos || colon + 1 >= agent.size()) return;
  // Each relay link has an agent of its own: its address names the client.
  const std::string clientKey = "relay@" + agent;
  if (clientKey == lastClientId_) return;  // a resend: answered again, already bound
  lastClientId_ = clientKey;
  startRelaySession(agent, askedTransType ? config_.transType : 0,
                    field(body, "ClientIP") + ":" + field(body, "ClientPort"));
}

// Bind at the agent the client's request named: the relay gave that agent
// to that client alone, and pairs us with the start that came to it (the
// address the client starts from there is its NAT's for the agent, which
// need not be the one the server saw).
bool SimP2PDevice::bindAtAgent(void* socket, const std::string& agent) {
  const size_t colon = agent.rfind(':');
  Address to(agent.substr(0, colon).c_str(), static_cast<unsigned short>(std::atoi(agent.c_str() + colon + 1)));
  const std::string bind = "ZUVUZ /relay/bind/" + config_.key + " HTTP/1.1\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n";
  bool bound = false;
  int status = 0;
  char buffer[2048];
  for (int attempt = 0; attempt < 3 && !bound && status == 0 && !stopping_; ++attempt) {
    socketOf(socket).sendTo(bind.data(), static_cast<int>(bind.size()), to);
    Address from;
    int n = socketOf(socket).recvFrom(buffer, sizeof buffer, from, 1000);
    SimMessage reply;
    if (n <= 0 || !parseAnswer(std::string(buffer, static_cast<size_t>(n)), status, reply)) status = 0;
    bound = status == 200;
  }
  if (bound)
    say("relay bound at " + agent);
  else if (status != 0)
    say("the agent " + agent + " refused the bind: " + std::to_string(status));
  else
    say("the agent did not take the bind");
  return bound;
}

void SimP2PDevice::answerLocalChannel(const std::string& text, const std::string& fromIp,
                                      int fromPort) {
  SimMessage request;
  long long cseq = 0;
  if (!parseRequest(text, request) || !readCseq(request.header("CSeq"), cseq)) return;
  if (pathWord(*dialectTexts(0), request.url) != "local-channel" ||
      deviceOfUrl(*dialectTexts(0), request.url) != config_.key)
    return;
  const std::string& body = request.body;
  say("local request from " + fromIp + ":" + std::to_string(fromPort));
  const std::string digest = loginDigest(config_.user, config_.password, field(body, "RandSalt"));
  if (field(body, "UserName") != config_.user ||
      field(body, "DevAuth") !=
          devAuth(digest, field(body, "Nonce"), field(body, "CreateDate"), std::string())) {
    say("ignored: wrong device password proof");
    return;
  }
  const bool askedTransType = !field(body, "TransType").empty();
  std::vector<std::pair<std::string, std::string>> fields = {{"sVersion", config_.sVersion}};
  if (askedTransType) fields.emplace_back("TransType", std::to_string(config_.transType));
  const std::string answer = answerText(200, cseq, bodyText(*dialectTexts(0), fields), "");
  Address client(fromIp.c_str(), static_cast<unsigned short>(fromPort));
  socketOf(lanSocket_).sendTo(answer.data(), static_cast<int>(answer.size()), client);
  const std::string clientKey = "local@" + fromIp + ":" + std::to_string(fromPort);
  if (clientKey == lastLanClientId_) return;  // a later broadcast of the same client
  lastLanClientId_ = clientKey;
  ConnInfo info;
  std::memset(&info, 0, sizeof info);
  info.fd = socketOf(lanSocket_).getFd();
  std::snprintf(info.remote.ip, sizeof info.remote.ip, "%s", fromIp.c_str());
  info.remote.port = fromPort;
  if (serveChannel(info, askedTransType ? config_.transType : 0, lanSocket_)) say("session ended");
}

}  // namespace sim
