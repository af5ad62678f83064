#include "SimTunnelDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Infra3/Time.h"
#include "Net/LinkClock.h"
#include "Memory/Packet.h"
#include "Net/Address.h"
#include "P2PSDK/LinkRecords.h"
#include "PTCP/NoltChannelHandler.h"
#include "PTCP/PtcpChannel.h"
#include "PTCP/TcpChannel.h"
#include "SimDescriptor.h"

namespace sim {

namespace {

// How long a session's TCP connect may take: below the client's 10 s wait
// for the answer, and long enough for a busy server's SYN to be tried again.
constexpr uint64_t kConnectWaitMs = 8000;
constexpr int kChannelReserve = 256;
// TCP bytes read towards the client in one call.
constexpr size_t kTcpReadBytes = 65536;
// Messages towards the client in one pass of the serving loop, so the loop
// still reads the channel and answers in time while every session has bytes.
constexpr int kMessagesPerPump = 4096;
constexpr int kPayloadBytesOffNolt = 1388;  // PTCP and TCP channels
constexpr int kRunMessages = 64;  // a lone session's messages in one writev (sendRun)
// The version text the device gives its channels, a current device's.
const char kPeerSVersion[] = "1.0.0";

// The channels' own clock: their time-outs count from it.
uint64_t nowMs() { return Vornex::Infra::monotonicMilliseconds(); }
// The tunnel's own times (keep-alives, stalled sessions) run on the link
// clock, as the client's do, so a test in the same process steps both.
uint64_t tunnelNowMs() { return Vornex::Tou::linkNowMs(); }
// A server that reads counts as making progress once it took this much (a
// few bytes now and then are TCP's window probes, not reading).
constexpr size_t kProgressBytes = 65536;
// How soon a channel that does not say when it has room (nolt, the TCP
// relay) is looked at again while a sender waits for it; a PTCP channel
// says so, and is looked at this late only in case a word went amiss.
constexpr int kRoomLookMs = 1;
constexpr int kRoomLookPtcpMs = 20;
// Scripted messages and the leg's ResumeAck wait for a channel to connect,
// which no callback tells.
constexpr int kConnectLookMs = 5;

// A non-blocking TCP connection to ip:port, started (never waited for
// here: the serving loop must go on), or -1.
int startConnect(const uint8_t ip[4], uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  memcpy(&addr.sin_addr, ip, 4);
  addr.sin_port = htons(port);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// 1 connected, 0 still connecting, -1 failed.
int connectOutcome(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1) return 0;
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 1 : -1;
}

Vornex::Memory::CPacket packetOf(const std::string& bytes) {
  Vornex::Memory::CPacket packet(bytes.size(), 0);
  if (packet.valid()) memcpy(packet.getBuffer(), bytes.data(), bytes.size());
  return packet;
}

}  // namespace

SimTunnelDevice::~SimTunnelDevice() {
  if (m_listener >= 0) ::close(m_listener);
  for (auto& entry : m_sessions) {
    closeFd(entry.second.fd);
    releaseChannel(entry.second.sub);
  }
  releaseChannel(m_channel);
}

bool SimTunnelDevice::bind(const SimTunnelConfig& config, std::string& error) {
  m_config = config;
  m_sinvLeft = config.sinvCount;
  if (!m_switch.bind(config.switching, config.bindIp, error)) return false;
  if (config.transport == "tcp") {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (m_listener < 0 || inet_pton(AF_INET, config.bindIp.c_str(), &addr.sin_addr) != 1 ||
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listener, 1) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      error = "cannot listen on " + config.bindIp;
      return false;
    }
    m_port = ntohs(addr.sin_port);
    return true;
  }
  if (config.transport != "ptcp" && config.transport != "nolt") {
    error = "transport " + config.transport + " is not served";
    return false;
  }
  m_socket = Vornex::Tou::SocketPtr(new Vornex::DAZEzaruz::Socket(1));
  Vornex::DAZEzaruz::Address local(config.bindIp.c_str(), 0);
  if (m_socket->bind(local) != 0) {
    error = "cannot bind " + config.bindIp;
    return false;
  }
  m_port = local.getPort();
  m_path.fd = m_socket->getFd();
  snprintf(m_path.local.ip, sizeof m_path.local.ip, "%s", config.bindIp.c_str());
  m_path.local.port = m_port;
  snprintf(m_path.remote.ip, sizeof m_path.remote.ip, "%s", "127.0.0.1");
  m_path.remote.port = config.peerPort;
  return true;
}

bool SimTunnelDevice::waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 100) != 1 || pollClosed(p)) {
    if (pollClosed(p)) return false;
    std::lock_guard<std::mutex> guard(m_commandLock);
    for (const std::string& line : m_commands)
      if (line == "quit") return false;
  }
  return true;
}

// The passive end: a UDP path's channel listens; for tcp the client's
// connection is accepted first and carries a TCP-relay channel.
bool SimTunnelDevice::createChannel() {
  using namespace Vornex::Tou;
  const int size = m_config.bufferBytes;
  if (m_config.transport == "tcp") {
    if (!waitReadable(m_listener)) return false;
    const int fd = ::accept(m_listener, nullptr, nullptr);
    ::close(m_listener);
    m_listener = -1;
    if (fd < 0) return false;
    m_socket = SocketPtr(new Vornex::DAZEzaruz::Socket(fd, true));
    m_socket->setConnected(true);  // adopted connections are not marked connected by themselves
    m_path.fd = fd;
    snprintf(m_path.remote.ip, sizeof m_path.remote.ip, "%s", "127.0.0.1");
    CP2pChannelMng::create(m_channel, 0, size, size, m_wake->readable(), &m_path, m_socket, "sim@device",
                           linkThroughTcpRelay, 0, transTypePtcp, "sim", "", 0, true, 0);
  } else {
    const bool nolt = m_config.transport == "nolt";
    // Over nolt the handler thread that calls back takes the data itself.
    const ChannelReadable readable =
        nolt ? ChannelReadable::fromMember<&SimTunnelDevice::onChannelReadable>(this) : m_wake->readable();
    CP2pChannelMng::create(m_channel, 0, size, size, readable, &m_path, m_socket, "sim@device", linkThroughP2P,
                           nolt ? m_config.noltSize : 0, nolt ? transTypeNolt : transTypePtcp, "sim", kPeerSVersion,
                           0, true, 0);
    std::lock_guard<std::mutex> pass(m_serveLock);
    if (nolt) m_callbackChannel = m_channel.get();
  }
  if (!m_channel) return false;
  watchChannel(*m_channel);
  return m_channel->listen();
}

// TCP bytes per data message: a session's rule, as the client keeps it (MSS -
// 12 on nolt, whose MSS the path-MTU discovery may raise), within the
// configured cap. Messages the size of the client's carry each way's bytes
// in as many packets.
int SimTunnelDevice::payloadBytes(Vornex::Tou::CP2PChannel& channel) {
  const int mss = channel.getMSS();
  const int rule = mss > 12 ? mss - 12 : kPayloadBytesOffNolt;
  return m_config.payloadBytes > 0 && m_config.payloadBytes < rule ? m_config.payloadBytes : rule;
}

void SimTunnelDevice::command(const std::string& line) {
  {
    std::lock_guard<std::mutex> guard(m_commandLock);
    m_commands.push_back(line);
  }
  m_wake->signal();
}

bool SimTunnelDevice::sendRaw(const std::string& message) { return sendCounted(*m_channel, message); }

// Every frame of the device goes through here, so a "quiet after N bytes"
// script silences the sessions' data as well as the answers.
bool SimTunnelDevice::sendCounted(Vornex::Tou::CP2PChannel& channel, const std::string& message) {
  if (!m_switch.mayWrite(message.size())) return false;
  const bool sent = sendOn(channel, message);
  if (sent) m_switch.wrote(message.size());
  return sent;
}

bool SimTunnelDevice::sendOn(Vornex::Tou::CP2PChannel& channel, const std::string& message) {
  Vornex::Memory::CPacket packet = packetOf(message);
  return channel.send(packet) > 0;
}

void SimTunnelDevice::run(const LineSink& sink) {
  m_sink = sink;
  if (!createChannel()) {
    m_sink("error channel did not start");
    return;
  }
  serve([] { return true; });
}

void SimTunnelDevice::serveAdopted(const SimTunnelConfig& config, const Vornex::Tou::P2PChannelPtr& channel,
                                   const Vornex::Tou::SocketPtr& socket, const Vornex::DAZEzaruz::ConnInfo& path,
                                   const LineSink& sink, const std::function<bool()>& keepGoing) {
  m_config = config;
  m_sinvLeft = config.sinvCount;
  // The switch's token (no leg of its own when legPeerPort is 0), so a
  // Pause on the adopted channel is answered with a PauseAck the client reads.
  std::string unused;
  m_switch.bind(config.switching, config.bindIp, unused);
  m_sink = sink;
  m_channel = channel;
  watchChannel(*m_channel);
  m_socket = socket;
  m_path = path;
  m_port = path.local.port;
  serve(keepGoing);
  // The owner removes the adopted channel; a P2P leg the tunnel moved to is
  // the device's own and goes with it.
  if (m_channel == channel) m_channel = Vornex::Tou::P2PChannelPtr();
}

// One pass after another while passes move something; after a pass that
// moved nothing, a wait for what can change that: the channels' callbacks
// (data came, room came), the sessions' sockets, commands, or the next due
// time.
void SimTunnelDevice::serve(const std::function<bool()>& keepGoing) {
  std::unique_lock<std::mutex> pass(m_serveLock);
  m_serving = true;
  for (;;) {
    const uint64_t now = nowMs();
    if (!keepGoing() || !runCommands(now)) {
      m_serving = false;
      return;
    }
    m_channel->heartbeat(now);
    m_roomWaitMs = 0;
    bool busy = readChannel(now);
    if (m_handedOff) {  // the channel is another tunnel's now: touch it no more
      m_serving = false;
      return;
    }
    busy = m_switch.poll(now) || busy;
    // Answers go before any data, and an answer the channel does not take
    // yet is tried again next time.
    while (!m_answers.empty() && m_answers.front().dueMs <= now) {
      if (!sendAnswer(m_answers.front())) break;
      m_answers.pop_front();
      busy = true;
    }
    busy = pumpSessions() || busy;
    busy = finishConnects(now) || busy;
    const uint64_t tunnelNow = tunnelNowMs();
    closeStalledSessions(tunnelNow);
    sendKeepAlive(tunnelNow);
    if (busy) continue;
    watchSessions();
    const int ms = waitMs(now);
    pass.unlock();
    m_wake->wait(ms);
    pass.lock();
  }
}

void SimTunnelDevice::onChannelReadable(uint64_t, uint32_t) {
  std::unique_lock<std::mutex> pass(m_serveLock, std::try_to_lock);
  if (pass.owns_lock() && m_serving && takeDataOnCallback()) return;
  m_wake->signal();
}

// Stops at the first message that is not data a session can write now
// (nothing is left half done: that message stays in the channel).
bool SimTunnelDevice::takeDataOnCallback() {
  const uint64_t now = nowMs();
  if (now < m_pausedUntil || m_channel.get() != m_callbackChannel) return false;
  Vornex::Tou::CP2PChannel& channel = *m_channel;
  Vornex::Memory::CPacket packet;
  for (int n = 0; n < 256; ++n) {
    if (channel.recv(packet) <= 0) return true;
    const uint8_t* bytes = packet.getBuffer();
    SimTouFrame frame;
    if (!simTouParse(bytes, packet.size(), frame) || frame.type != simTouData) return false;
    auto it = m_sessions.find(frame.session);
    if (it == m_sessions.end() || it->second.fd < 0 || queued(it->second) != 0) return false;
    if (m_config.record) m_sink("frame " + simHex(std::string(reinterpret_cast<const char*>(bytes), packet.size())));
    channel.popRecv();
    onFrame(frame, now);
    if (writeQueued(it->second) != TcpWrite::took || queued(it->second) != 0) return false;
  }
  return false;  // more waits: the loop goes on with it
}

bool SimTunnelDevice::sendAnswer(const Answer& answer) {
  // A paused tunnel answers nothing until it resumes: after the PauseAck the
  // client reads the relay no more, and drops it once the move is done.
  if (m_switch.holdsData()) return false;
  if (!sendRaw(answer.message)) {
    waitForRoom(*m_channel);
    return false;
  }
  if (m_config.record) m_sink("answer " + simHex(answer.message));
  if (answer.opens) ++m_sessionsOpened;
  auto it = m_sessions.find(answer.session);
  if (it != m_sessions.end()) it->second.answered = true;
  return true;
}

void SimTunnelDevice::waitForRoom(Vornex::Tou::CP2PChannel& channel) {
  if (m_switch.quiet()) return;  // silenced by its script: nothing will go
  const int ms = dynamic_cast<Vornex::Tou::CPtcpChannel*>(&channel) != nullptr ? kRoomLookPtcpMs : kRoomLookMs;
  if (m_roomWaitMs == 0 || ms < m_roomWaitMs) m_roomWaitMs = ms;
}

// A session's socket is heard while its connect runs or bytes wait for it
// (writable), and while it may send towards the client and its channel has
// room for a whole message (readable); otherwise it waits for the room.
void SimTunnelDevice::watchSessions() {
  for (auto& entry : m_sessions) {
    Session& s = entry.second;
    if (s.fd < 0) continue;
    uint32_t events = s.connecting || queued(s) != 0 ? static_cast<uint32_t>(EPOLLOUT) : 0u;
    if (s.answered && !s.clientEnded && !s.tcpEnded && !m_switch.holdsData()) {
      Vornex::Tou::CP2PChannel& channel = s.sub ? *s.sub : *m_channel;
      const bool room = channel.getWritableSize() - kChannelReserve >= payloadBytes(channel) + 12;
      if (!room || !s.toChannel.empty() || s.fromTcpAt < s.fromTcp.size())
        waitForRoom(channel);
      else
        events |= EPOLLIN;
    }
    m_wake->watch(s.fd, events);
  }
}

int SimTunnelDevice::waitMs(uint64_t now) {
  int ms = kIdleWaitMs;
  auto atMost = [&ms](uint64_t wait) { ms = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(ms), wait)); };
  if (!m_answers.empty() && m_answers.front().dueMs > now) atMost(m_answers.front().dueMs - now);
  if (m_pausedUntil > now) atMost(m_pausedUntil - now);
  if (m_roomWaitMs > 0) atMost(static_cast<uint64_t>(m_roomWaitMs));
  // The TCP relay's channel writes what its socket did not take on its
  // heartbeat only.
  if (dynamic_cast<Vornex::Tou::CTcpChannel*>(m_channel.get()) != nullptr &&
      m_channel->getWritableSize() < m_config.bufferBytes)
    atMost(kRoomLookMs);
  const bool connected = m_channel->getState() == Vornex::Tou::ptcpChannelStateConnSuccess;
  bool commandsWait = false;
  {
    std::lock_guard<std::mutex> guard(m_commandLock);
    commandsWait = !m_commands.empty();
  }
  if ((commandsWait && !connected) || m_switch.waitsForLeg()) atMost(kConnectLookMs);
  return ms;
}

void SimTunnelDevice::closeFd(int fd) {
  if (fd < 0) return;
  m_wake->forget(fd);
  ::close(fd);
}

bool SimTunnelDevice::runCommands(uint64_t now) {
  std::deque<std::string> commands;
  {
    std::lock_guard<std::mutex> guard(m_commandLock);
    // Scripted messages wait until the channel can carry them.
    const bool connected = m_channel->getState() == Vornex::Tou::ptcpChannelStateConnSuccess;
    for (const std::string& line : m_commands)
      if (line == "quit") return false;
    if (!connected) return true;
    commands.swap(m_commands);
  }
  for (const std::string& line : commands) {
    if (line == "fin") sendRaw(simTouWrite(simTouFin, 0, 0, ""));
    if (line == "syn") sendRaw(simTouWrite(simTouSyn, 0x55667788, 8, std::string("\0\0\0\x50\x7f\0\0\x01", 8)));
    if (line == "wrong-size") sendRaw(simTouWrite(simTouData, 0x01020304, 10, "abcd"));
    if (line == "unknown-data") sendRaw(simTouDataMessage(0xDEADBEEF, "hello"));
    if (line.compare(0, 11, "pause-read ") == 0) {
      m_pausedUntil = now + std::stoul(line.substr(11));
      if (m_config.record) m_sink("reading paused");
    }
    if (line == "resume-read") m_pausedUntil = 0;
    m_switch.command(line);
  }
  return true;
}

// The main channel, then every sub channel (a frame may end a session, so
// the sub channels are taken first).
bool SimTunnelDevice::readChannel(uint64_t now) {
  if (now < m_pausedUntil) return false;
  // The pass's takes wake a pausing nolt handler once, at its end.
  Vornex::Tou::CNoltChannelHandler::TakePass pass;
  bool busy = readFrom(*m_channel, "frame ", now);
  if (m_handedOff) return busy;
  std::vector<Vornex::Tou::P2PChannelPtr> subs;
  for (auto& entry : m_sessions)
    if (entry.second.sub) subs.push_back(entry.second.sub);
  for (const Vornex::Tou::P2PChannelPtr& sub : subs)
    if (sub->getState() == Vornex::Tou::ptcpChannelStateConnSuccess) busy = readFrom(*sub, "subframe ", now) || busy;
  return busy;
}

bool SimTunnelDevice::readFrom(Vornex::Tou::CP2PChannel& channel, const char* label, uint64_t now) {
  bool busy = false;
  Vornex::Memory::CPacket packet;
  for (int n = 0; n < 256; ++n) {
    const int rc = channel.recv(packet);
    if (rc <= 0) break;
    SimTouFrame frame;
    const uint8_t* bytes = packet.getBuffer();
    const bool whole = simTouParse(bytes, packet.size(), frame);
    // Data for a session whose queue is full waits in the channel.
    if (whole && frame.type == simTouData) {
      auto it = m_sessions.find(frame.session);
      if (it != m_sessions.end() && !mayQueue(it->second, frame.body.size())) break;
    }
    if (m_config.record)
      m_sink(label + simHex(std::string(reinterpret_cast<const char*>(bytes), packet.size())));
    channel.popRecv();
    busy = true;
    if (whole) onFrame(frame, now);
    if (m_handedOff) break;
  }
  return busy;
}

void SimTunnelDevice::onFrame(const SimTouFrame& frame, uint64_t now) {
  ++m_framesReceived;
  switch (frame.type) {
    case simTouSyn:
      onSyn(frame, now);
      break;
    case simTouData: {
      auto it = m_sessions.find(frame.session);
      if (it != m_sessions.end() && it->second.fd >= 0) queueToTcp(it->second, frame.body, tunnelNowMs());
      break;
    }
    case simTouAck:
      if (frame.body.compare(0, 4, "DISC") == 0) {
        // What the client sent before its "DISC" still goes to the TCP side.
        auto it = m_sessions.find(frame.session);
        if (it != m_sessions.end() && queued(it->second) != 0) {
          it->second.clientEnded = true;
          break;
        }
        closeForClient(frame.session);
      }
      break;
    case simTouFin: {
      std::vector<uint32_t> ids;
      for (auto& entry : m_sessions) ids.push_back(entry.first);
      for (uint32_t id : ids) closeSession(id, false);
      m_sink("fin");
      if (m_switch.moved())
        m_sink("p2p channel carried " + std::to_string(m_switch.sentSinceMove()) + " bytes since the move");
      break;
    }
    default:
      m_switch.onMainFrame(frame);  // the switch's messages; keep-alive and the rest are ignored
      break;
  }
}

void SimTunnelDevice::onSyn(const SimTouFrame& frame, uint64_t now) {
  SimSyn syn;
  if (!simTouReadSyn(frame, syn)) return;
  if (m_config.silent) return;
  if (m_sessions.count(frame.session) != 0 || m_sinvLeft > 0) {
    if (m_sinvLeft > 0) --m_sinvLeft;
    m_answers.push_back(Answer{now + static_cast<uint64_t>(m_config.answerDelayMs), frame.session,
                               simTouAckMessage(frame.session, "SINV")});
    return;
  }
  const int fd = syn.ip[0] == 127 ? startConnect(syn.ip, syn.port) : -1;
  if (fd < 0) {
    m_answers.push_back(Answer{now + static_cast<uint64_t>(m_config.answerDelayMs), frame.session,
                               simTouAckMessage(frame.session, "DISC")});
    return;
  }
  // Answered once the connect is done (finishConnects).
  Session& s = m_sessions[frame.session];
  m_connecting.push_back(frame.session);
  s.fd = fd;
  s.connecting = true;
  s.connectDeadline = now + kConnectWaitMs;
  s.syn = syn;
}

// The sessions whose TCP connect has ended, one way or the other, get their
// answer, in the order their Syns came: "CONN" (over nolt with the sub
// channel a 28-byte Syn asked for), or "DISC" on failure or after
// kConnectWaitMs. Each answer goes as soon as it is known (unless answers
// are delayed or wait for room): opening a sub channel costs the library
// its buffers, and a burst of Syns must not hold back every "CONN" until
// the last of its sub channels is open.
bool SimTunnelDevice::finishConnects(uint64_t now) {
  bool ended = false;
  std::vector<uint32_t> failed;
  for (auto at = m_connecting.begin(); at != m_connecting.end();) {
    const uint32_t id = *at;
    auto found = m_sessions.find(id);
    if (found == m_sessions.end() || !found->second.connecting) {
      at = m_connecting.erase(at);
      continue;
    }
    Session& s = found->second;
    int outcome = connectOutcome(s.fd);
    if (outcome == 0 && now < s.connectDeadline) {
      ++at;
      continue;
    }
    at = m_connecting.erase(at);
    s.connecting = false;
    ended = true;
    std::string answer = simTouAckMessage(id, "CONN");
    // A 28-byte Syn over nolt: the session's data goes on a sub channel.
    if (outcome == 1 && s.syn.handshake && m_config.transport == "nolt") {
      s.sub = openSubChannel(id, s.syn, answer);
      if (!s.sub) outcome = -1;
      if (s.sub && m_config.record) {
        char hexId[9];
        snprintf(hexId, sizeof hexId, "%08x", static_cast<unsigned>(id));
        m_sink(std::string("sub channel opened ") + hexId);
      }
    }
    if (outcome != 1) {
      answer = simTouAckMessage(id, "DISC");
      failed.push_back(id);
    }
    const Answer ready{now + static_cast<uint64_t>(m_config.answerDelayMs), id, answer, outcome == 1};
    if (m_config.answerDelayMs > 0 || !m_answers.empty() || !sendAnswer(ready)) m_answers.push_back(ready);
  }
  for (uint32_t id : failed) {
    closeFd(m_sessions[id].fd);
    m_sessions.erase(id);
  }
  return ended;
}

void SimTunnelDevice::closeSession(uint32_t id, bool tellClient) {
  auto it = m_sessions.find(id);
  if (it == m_sessions.end()) return;
  closeFd(it->second.fd);
  m_queuedTotal -= queued(it->second);
  Vornex::Tou::P2PChannelPtr sub = it->second.sub;
  m_sessions.erase(it);
  // A channel may refuse it even after a look found room (a path-MTU
  // result shrinks the send buffer's count of packets at the next send):
  // the session is gone, so it waits with the answers, which are tried
  // again before any data.
  if (sub && !m_config.discWithSubChannel) tellClient = false;
  if (tellClient) sendAfterAnswers(id, simTouAckMessage(id, "DISC"));
  // The session's sub channel ends with it. Its last bytes are in the
  // transport's send buffer by now: nolt's close sends them all and has
  // them acknowledged before it says goodbye, and the client ends the local
  // connection when the sub channel ends.
  if (sub) releaseChannel(sub);
}

void SimTunnelDevice::sendAfterAnswers(uint32_t session, const std::string& message) {
  if (!m_answers.empty() || m_switch.holdsData()) {
    m_answers.push_back(Answer{0, session, message});
  } else if (!sendRaw(message)) {
    m_sink("message for " + std::to_string(session) + " refused: sent again when the channel has room");
    m_answers.push_back(Answer{0, session, message});
    waitForRoom(*m_channel);
  }
}

void SimTunnelDevice::endTunnel(uint32_t session, uint64_t replyBytes) {
  m_finSent = true;
  m_sink("fin sent after session " + std::to_string(session) + "'s reply of " + std::to_string(replyBytes) +
         " bytes");
  // After the session's "DISC" and every answer before it.
  sendAfterAnswers(0, simTouWrite(simTouFin, 0, 0, ""));
  std::vector<uint32_t> ids;
  for (auto& entry : m_sessions) ids.push_back(entry.first);
  // What the client can have of each stream the Fin cuts.
  for (uint32_t id : ids)
    if (id != session)
      m_sink("session " + std::to_string(id) + " cut by the fin after " + std::to_string(m_sessions[id].sentBytes) +
             " reply bytes on its channel");
  for (uint32_t id : ids) closeSession(id, false);
}

bool SimTunnelDevice::pumpSessions() {
  bool busy = false;
  std::vector<uint32_t> closed;
  std::vector<uint32_t> ended;  // the client's "DISC" came, its data is written
  std::vector<uint32_t> turns;  // sessions that may send towards the client
  std::pair<uint32_t, uint64_t> replied{0, 0};  // a reply that ends the tunnel (finAfterReplyBytes)
  for (auto& entry : m_sessions) {
    Session& s = entry.second;
    const TcpWrite written = writeQueued(s);
    if (written == TcpWrite::failed) {
      closed.push_back(entry.first);
      continue;
    }
    busy = written == TcpWrite::took || busy;
    if (s.clientEnded) {
      if (queued(s) == 0) ended.push_back(entry.first);
      continue;
    }
    // Towards the client only once it has the "CONN".
    if (s.answered && !m_switch.holdsData()) turns.push_back(entry.first);
  }
  // The sessions share the channel's room: they take turns, one message a
  // turn, beginning after the one served last, so a session whose server
  // always has bytes cannot keep the others out.
  std::rotate(turns.begin(), std::upper_bound(turns.begin(), turns.end(), m_lastServed), turns.end());
  for (int messages = 0; !turns.empty() && messages < kMessagesPerPump;) {
    std::vector<uint32_t> again;
    for (uint32_t id : turns) {
      const int run = turns.size() == 1 ? sendRun(id, m_sessions[id]) : 0;
      if (run > 0) {
        busy = true;
        m_lastServed = id;
        messages += run;
        again.push_back(id);
        continue;
      }
      switch (sendTurn(id, m_sessions[id])) {
        case Turn::sent:
          busy = true;
          m_lastServed = id;
          ++messages;
          again.push_back(id);
          break;
        case Turn::ended:
          closed.push_back(id);
          if (replyEndsTunnel(m_sessions[id].replyBytes)) replied = std::make_pair(id, m_sessions[id].replyBytes);
          break;
        case Turn::waits:
          break;
      }
    }
    turns.swap(again);
  }
  for (uint32_t id : closed) closeSession(id, true);
  if (replied.second > 0 && !m_finSent) endTunnel(replied.first, replied.second);
  for (uint32_t id : ended) closeForClient(id);
  return busy;
}

void SimTunnelDevice::closeForClient(uint32_t id) {
  auto it = m_sessions.find(id);
  if (it == m_sessions.end()) return;
  const Session& s = it->second;
  int unread = 0;
  const bool serverIdle = s.fd >= 0 && !s.tcpEnded && s.toChannel.empty() && s.fromTcpAt >= s.fromTcp.size() &&
                          ::ioctl(s.fd, FIONREAD, &unread) == 0 && unread == 0;
  const uint64_t replyBytes = s.replyBytes;
  closeSession(id, false);
  if (serverIdle && replyEndsTunnel(replyBytes) && !m_finSent) endTunnel(id, replyBytes);
}

bool SimTunnelDevice::replyEndsTunnel(uint64_t replyBytes) const {
  // --fin-after-reply, within --fin-reply-at-most: the same rule whether the
  // server closed the reply or its client closed a keep-alive connection.
  return m_config.finAfterReplyBytes > 0 && replyBytes >= m_config.finAfterReplyBytes &&
         (m_config.finReplyAtMostBytes == 0 || replyBytes <= m_config.finReplyAtMostBytes);
}

SimTunnelDevice::TcpWrite SimTunnelDevice::writeQueued(Session& s) {
  if (queued(s) == 0) return TcpWrite::waits;
  const ssize_t n = ::send(s.fd, s.toTcp.data() + s.toTcpAt, queued(s), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) {
    tookToTcp(s, static_cast<size_t>(n), tunnelNowMs());
    return TcpWrite::took;
  }
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? TcpWrite::failed : TcpWrite::waits;
}

// One message of the session towards the client, while its channel has
// room for a whole one. TCP is read in large pieces (one call per many
// messages) and cut into messages turn by turn.
SimTunnelDevice::Turn SimTunnelDevice::sendTurn(uint32_t id, Session& s) {
  Vornex::Tou::CP2PChannel& channel = s.sub ? *s.sub : *m_channel;
  if (!s.toChannel.empty()) {
    if (!sendCounted(channel, s.toChannel)) {
      waitForRoom(channel);
      return Turn::waits;
    }
    s.toChannel.clear();
    s.sentBytes += s.toChannelPayload;
    return Turn::sent;
  }
  const bool haveBytes = s.fromTcpAt < s.fromTcp.size();
  if (!haveBytes && s.tcpEnded) return Turn::ended;
  const int payload = payloadBytes(channel);
  if (channel.getWritableSize() - kChannelReserve < payload + 12) {
    waitForRoom(channel);
    return Turn::waits;
  }
  if (!haveBytes) {
    char buf[kTcpReadBytes];
    const ssize_t got = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Turn::waits;
    if (got <= 0) {
      s.tcpEnded = true;
      return Turn::ended;
    }
    s.fromTcp.assign(buf, static_cast<size_t>(got));
    s.replyBytes += static_cast<uint64_t>(got);
    s.fromTcpAt = 0;
  }
  const size_t take = std::min(static_cast<size_t>(payload), s.fromTcp.size() - s.fromTcpAt);
  const std::string message = simTouDataMessage(id, s.fromTcp.substr(s.fromTcpAt, take));
  s.fromTcpAt += take;
  if (!sendCounted(channel, message)) {
    s.toChannel = message;
    s.toChannelPayload = take;
    return Turn::waits;
  }
  s.sentBytes += take;
  return Turn::sent;
}

int SimTunnelDevice::sendRun(uint32_t id, Session& s) {
  // Sent one by one, each message cost the device's nolt a lookup, its
  // locks and a wake-up of its send thread: the stand-in, not the client,
  // then bounded a download over a sub channel.
  if (!s.sub || !s.toChannel.empty() || s.fromTcpAt >= s.fromTcp.size()) return 0;
  Vornex::Tou::CP2PChannel& channel = *s.sub;
  const int payload = payloadBytes(channel);
  const int room = channel.getWritableSize() - kChannelReserve;
  const int most = std::min(kRunMessages, room / (payload + 12));
  std::vector<Vornex::Memory::CPacket> packets;
  std::vector<size_t> takes;
  size_t at = s.fromTcpAt;
  size_t bytes = 0;
  while (static_cast<int>(packets.size()) < most && at < s.fromTcp.size()) {
    const size_t take = std::min(static_cast<size_t>(payload), s.fromTcp.size() - at);
    const std::string message = simTouDataMessage(id, s.fromTcp.substr(at, take));
    if (!m_switch.mayWrite(bytes + message.size())) break;
    packets.push_back(packetOf(message));
    takes.push_back(take);
    bytes += message.size();
    at += take;
  }
  if (packets.empty()) return 0;
  int sent = 0;
  channel.writev(packets.data(), static_cast<int>(packets.size()), &sent);
  for (int i = 0; i < sent; ++i) {
    m_switch.wrote(packets[static_cast<size_t>(i)].size());
    s.fromTcpAt += takes[static_cast<size_t>(i)];
    s.sentBytes += takes[static_cast<size_t>(i)];
  }
  return sent > 0 ? sent : 0;
}

bool SimTunnelDevice::mayQueue(Session& s, size_t bytes) {
  const bool sessionRoom = queued(s) + bytes <= m_config.sessionQueueBytes;
  const bool tunnelRoom = m_queuedTotal + bytes <= m_config.tunnelQueueBytes;
  if (queued(s) == 0 || (sessionRoom && tunnelRoom)) return true;
  s.refused = true;
  if (sessionRoom) m_tunnelRefused = true;
  return false;
}

void SimTunnelDevice::queueToTcp(Session& s, const std::string& bytes, uint64_t now) {
  if (queued(s) == 0) {
    s.toTcp.clear();
    s.toTcpAt = 0;
    s.progressMs = now;  // a stall counts from here
    s.progressBytes = 0;
  }
  s.toTcp += bytes;
  s.refused = false;
  m_queuedTotal += bytes.size();
}

void SimTunnelDevice::tookToTcp(Session& s, size_t bytes, uint64_t now) {
  s.toTcpAt += bytes;
  m_queuedTotal -= bytes;
  if (s.toTcpAt == s.toTcp.size() || s.toTcpAt > (1u << 20)) {
    s.toTcp.erase(0, s.toTcpAt);  // now and then, not per send
    s.toTcpAt = 0;
  }
  s.progressBytes += bytes;
  if (s.progressBytes < kProgressBytes) return;
  s.progressBytes = 0;
  s.progressMs = now;
}

// One server that stopped reading must not hold the channel for the others.
void SimTunnelDevice::closeStalledSessions(uint64_t now) {
  std::vector<uint32_t> stalled;
  uint32_t longest = 0;
  uint64_t longestSince = UINT64_MAX;
  for (auto& entry : m_sessions) {
    const Session& s = entry.second;
    if (queued(s) == 0) continue;
    if (s.refused && now - s.progressMs >= m_config.stallLimitMs) {
      stalled.push_back(entry.first);
    } else if (s.progressMs < longestSince) {
      longest = entry.first;
      longestSince = s.progressMs;
    }
  }
  if (m_tunnelRefused && stalled.empty() && longestSince != UINT64_MAX) stalled.push_back(longest);
  m_tunnelRefused = false;
  for (uint32_t id : stalled) {
    m_sink("session " + std::to_string(id) + " closed: its server took nothing for " +
           std::to_string(now - m_sessions[id].progressMs) + " ms with " + std::to_string(queued(m_sessions[id])) +
           " bytes queued");
    closeSession(id, true);
  }
}

// The client drops a channel that hears nothing for 30 s: an idle tunnel
// must still say something.
void SimTunnelDevice::sendKeepAlive(uint64_t now) {
  if (m_channel->getState() != Vornex::Tou::ptcpChannelStateConnSuccess) return;
  if (m_lastKeepAliveMs != 0 && now - m_lastKeepAliveMs < m_config.keepAliveMs) return;
  // Not counted against a quiet script's bytes, but silenced with it.
  if (m_switch.quiet()) return;
  if (sendOn(*m_channel, simTouWrite(simTouKeepAlive, 0, 0, ""))) m_lastKeepAliveMs = now;
}

}  // namespace sim
