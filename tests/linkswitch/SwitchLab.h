// A tunnel over a relay path to the simulated device, ready to move to a P2P
// path: the channel client over a UDP relay (PTCP) or TCP relay channel to an
// in-process SimTunnelDevice that also listens with its P2P leg, driven on a
// test link clock (heartbeat every 10 ms, check every second). The P2P link
// that wins is a real kind-1 link client whose P2P outcome the test reports
// itself (its path is the loopback path to the device's leg), so the run
// happens inside a network namespace of the test's own: the P2P kind offers
// the host's addresses.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Infra3/Time.h"
#include "LinkThrough/MultiStunClient.h"
#include "Net/LinkClock.h"
#include "Net/Address.h"
#include "P2PSDK/LinkRecords.h"
#include "Proxy/LinkThroughClient.h"
#include "Proxy/ProxyChannelClient.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/ProxyP2PClient.h"
#include "DecidedP2PLink.h"
#include "LabClock.h"
#include "LocalTcp.h"
#include "SimTunnelDevice.h"

namespace switchlab {

using namespace Vornex::Tou;
using Vornex::Memory::SharedPtr;

const std::string kToken("\x5e\x11\x00\xfe", 4);
constexpr const char* kP2pId = "0123456789abcdef0123456789abcdef";

// What the tests look at inside the tunnel.
class LabTunnel : public CProxyChannelClient {
 public:
  using CProxyChannelClient::CProxyChannelClient;
  uint64_t pauseTime() const { return m_pauseTime; }
  uint64_t relayResumeTime() const { return m_relayResumeTime; }
  bool hasSecondTry() const { return static_cast<bool>(m_secondTryLink); }
  SharedPtr<CLinkThroughClient> secondTry() const { return m_secondTryLink; }
  std::vector<uint32_t> sessionIds() {
    Vornex::Infra::CMutexGuard guard(m_sessionLock);
    std::vector<uint32_t> ids;
    for (auto& entry : m_sessions) ids.push_back(entry.first);
    return ids;
  }
  std::vector<uint32_t> sessionChannelIds() {
    Vornex::Infra::CMutexGuard guard(m_sessionLock);
    std::vector<uint32_t> ids;
    for (auto& entry : m_sessions) ids.push_back(entry.second->getChannelId());
    return ids;
  }
};

inline int acceptWithin(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return ::accept(listener, nullptr, nullptr);
}

// A seeded byte stream written in paced chunks, and its reader.
inline char streamByte(uint32_t seed, uint64_t i) {
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 29;
  return static_cast<char>(x * 0xBF58476D1CE4E5B9ull >> 56);
}

class Transfer {
 public:
  // Writes `total` bytes of stream `seed` to `out` and reads as many of
  // stream `peerSeed` from it, each in its own thread; paceMs between 16 KiB
  // chunks keeps the transfer running for a while. With holdTail the last
  // chunk waits for releaseTail(), so the transfer is still running at
  // whatever the test waits for first, however long that takes.
  Transfer(int fd, uint32_t seed, uint32_t peerSeed, size_t total, int paceMs, bool holdTail = false)
      : m_fd(fd), m_total(total), m_tailHeld(holdTail) {
    m_writer = std::thread([=] {
      std::string chunk;
      for (size_t off = 0; off < total && !m_stop;) {
        const size_t n = std::min<size_t>(16384, total - off);
        if (off + n == total) waitForTail();
        chunk.resize(n);
        for (size_t i = 0; i < n; ++i) chunk[i] = streamByte(seed, off + i);
        size_t sent = 0;
        while (sent < n && !m_stop) {
          pollfd p{m_fd, POLLOUT, 0};
          if (poll(&p, 1, 100) != 1) continue;
          const ssize_t k = ::send(m_fd, chunk.data() + sent, n - sent, MSG_NOSIGNAL);
          if (k <= 0) return;
          sent += static_cast<size_t>(k);
        }
        off += n;
        if (paceMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
      }
    });
    m_reader = std::thread([=] {
      char buf[65536];
      while (m_received < total && !m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        const ssize_t k = ::recv(m_fd, buf, sizeof buf, 0);
        if (k <= 0) return;
        for (ssize_t i = 0; i < k; ++i)
          if (buf[i] != streamByte(peerSeed, m_received + static_cast<size_t>(i))) ++m_mismatches;
        m_received += static_cast<size_t>(k);
      }
    });
  }
  ~Transfer() { stop(); }
  void releaseTail() {
    std::lock_guard<std::mutex> guard(m_tailLock);
    m_tailHeld = false;
    m_tailFree.notify_all();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> guard(m_tailLock);
      m_stop = true;
      m_tailFree.notify_all();
    }
    if (m_writer.joinable()) m_writer.join();
    if (m_reader.joinable()) m_reader.join();
  }
  bool complete() const { return m_received >= m_total; }
  size_t received() const { return m_received; }
  size_t mismatches() const { return m_mismatches; }

 private:
  void waitForTail() {
    std::unique_lock<std::mutex> guard(m_tailLock);
    m_tailFree.wait(guard, [this] { return !m_tailHeld || m_stop; });
  }

  int m_fd;
  size_t m_total;
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_received{0};
  std::atomic<size_t> m_mismatches{0};
  std::mutex m_tailLock;
  std::condition_variable m_tailFree;
  bool m_tailHeld;
  std::thread m_writer;
  std::thread m_reader;
};

struct LabOptions {
  // udp: PTCP over the UDP relay path; tcp: the TCP relay channel; nolt:
  // nolt over the UDP relay path to a device with sub channels (sVersion 1.0.0)
  std::string relay = "udp";
  int linkKind = linkThroughRelay;   // the kind the tunnel was made from
  std::string peerVersion = "6.7.15";
  sim::SimSwitchConfig switching;    // the device's scripts (the leg port is filled in)
  bool legListens = true;            // false: the P2P path leads nowhere
  int deviceBufferBytes = 0;         // the device's channel buffers (0: its default)
  // The link clock stands still from the Pause (the channel ready for it)
  // until the move is over, so the tunnel's 2 s answer time-outs cannot run
  // out while a loaded machine keeps the device from answering: for cases
  // that check the transfer through the move, not those time-outs (which
  // run on a frozen clock).
  bool holdClockThroughTheMove = false;
};

// Everything of one lab; build and use it on a thread inside the namespace.
class SwitchLab {
 public:
  explicit SwitchLab(const LabOptions& options) : m_options(options) {
    // The process-wide prober answers one NAT request per 120 s: each lab's
    // tunnel asks as in a process of its own.
    if (CMultiStunClient* prober = CMultiStunClient::instance()) prober->forgetLastAnswerForTest();
    m_config = SharedPtr<CProxyClientConfig>(new CProxyClientConfig());
    m_serverListener = tunnelbench::boundLoopbackTcp(m_serverPort, 8);
  }
  ~SwitchLab() {
    stopDevice();
    m_tunnel.reset();
    for (int fd : m_fds) ::close(fd);
    ::close(m_serverListener);
  }

  bool start() {
    const bool tcp = m_options.relay == "tcp";
    // The P2P leg's client end, bound first: the device listens towards it.
    m_legSocket = SocketPtr(new Vornex::DAZEzaruz::Socket(1));
    Vornex::DAZEzaruz::Address legLocal("127.0.0.1", 0);
    if (m_legSocket->bind(legLocal) != 0) return false;
    m_legPort = legLocal.getPort();

    m_relaySocket = SocketPtr(new Vornex::DAZEzaruz::Socket(tcp ? 0 : 1));
    Vornex::DAZEzaruz::Address relayLocal("127.0.0.1", 0);
    if (!tcp && m_relaySocket->bind(relayLocal) != 0) return false;

    sim::SimTunnelConfig config;
    config.transport = tcp ? "tcp" : m_options.relay == "nolt" ? "nolt" : "ptcp";
    config.peerPort = tcp ? 0 : relayLocal.getPort();
    config.record = true;
    if (m_options.deviceBufferBytes > 0) config.bufferBytes = m_options.deviceBufferBytes;
    config.switching = m_options.switching;
    config.switching.legPeerPort = m_options.legListens ? m_legPort : 0;
    config.switching.token = kToken;
    std::string error;
    if (!m_device.bind(config, error)) return false;
    m_deviceThread = std::thread([this] {
      m_device.run([this](const std::string& line) {
        std::lock_guard<std::mutex> guard(m_linesLock);
        m_lines.push_back(line);
      });
    });

    LinkThroughResult result = baseResult();
    result.socket = m_relaySocket;
    result.connInfo.fd = -1;
    strcpy(result.connInfo.local.ip, "127.0.0.1");
    strcpy(result.connInfo.remote.ip, "127.0.0.1");
    result.connInfo.remote.port = m_device.port();
    if (tcp) {
      Vornex::DAZEzaruz::Address peer("127.0.0.1", static_cast<unsigned short>(m_device.port()));
      if (m_relaySocket->connect(peer, 5000) != 0) return false;
    } else {
      result.connInfo.local.port = relayLocal.getPort();
    }
    result.connInfo.fd = m_relaySocket->getFd();
    m_tunnel.reset(new LabTunnel(result, m_options.linkKind, m_server, m_config, TraversalCallback(),
                                 TraversalExCallback()));
    m_tunnel->setP2pId(kP2pId);
    m_tunnel->setRemotePort(80);
    return driveUntil([&] { return m_tunnel->getState() == proxyChannelStateConnSuccess; });
  }

  // The record both links share: device, versions, transport.
  LinkThroughResult baseResult() const {
    LinkThroughResult result;
    result.deviceKey = "pid@dev1";
    result.clientId = "uuid-1:80";
    result.localPort = 5000;
    result.peerVersion = m_options.peerVersion;
    const bool nolt = m_options.relay == "nolt";
    result.peerSVersion = nolt ? "1.0.0" : "1.1.0";
    result.devUser = "admin";
    result.devPassword = "pw";
    result.randSalt = "salt";
    result.pid = "pid";
    result.transType = nolt ? transTypeNolt : transTypePtcp;
    return result;
  }

  // The P2P outcome of a link client, on the path to the device's leg (or to
  // a port where nothing listens).
  void reportP2PSuccess(const SharedPtr<CLinkThroughClient>& link) {
    if (!link) return ADD_FAILURE() << "no P2P link to report on";
    switchlab::reportP2PSuccess(link, baseResult(), m_legSocket, m_legPort,
                                m_options.legListens ? m_device.switcher().legPort() : 9);
  }
  void reportP2PFailure(const SharedPtr<CLinkThroughClient>& link) {
    if (!link) return ADD_FAILURE() << "no P2P link to report on";
    LinkThroughResult result = baseResult();
    result.error = linkErrIceFail;
    link->getImpl()->onLinkThroughNotify(linkKindFailed, &result, linkThroughP2P);
  }

  // A first P2P try of the port, as the proxy client would hand it over.
  SharedPtr<CLinkThroughClient> firstTryLink() {
    return decidedP2PLink("pid@dev1", kP2pId);
  }

  // From the channel's readiness (the next heartbeat sends the Pause and
  // times it) to the end of the move (either way) the clock stands: a
  // heartbeat that a loaded machine stretches cannot time the Pause out
  // before the clock stops.
  void holdClockWhileMoving() {
    const bool moving = m_tunnel->getSwitchState() >= switchStateChannelReady;
    if (moving && !m_heldForMove) freezeLabClock();
    if (!moving && m_heldForMove) unfreezeLabClock();
    m_heldForMove = moving;
  }

  // One driver tick: heartbeat, and check once a second of link time.
  void tick() {
    m_tunnel->heartbeat();
    if (m_options.holdClockThroughTheMove) holdClockWhileMoving();
    const uint64_t now = linkNowMs();
    if (now >= m_nextCheck) {
      m_checkResult = m_tunnel->check(now);
      m_nextCheck = now + 1000;
    }
  }
  template <class Cond>
  bool driveUntil(Cond cond, int realMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return cond();
      tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void driveFor(int realMs) {
    driveUntil([] { return false; }, realMs);
  }
  // The link clock stops (ticks then all run at one time) and goes on from
  // where it stopped.
  void freeze() { freezeLabClock(); }
  void unfreeze() { unfreezeLabClock(); }
  // Ticks at exactly this link time (and leaves the clock there).
  void tickAt(uint64_t ms) {
    clockFrozen() = ms;
    m_tunnel->heartbeat();
  }

  // A local connection carried by a new session to a device-side TCP peer:
  // {the local application's end, the device's TCP peer}.
  bool openSession(int& appFd, int& peerFd) {
    m_pairs.emplace_back(new tunnelbench::LocalTcpPair());
    tunnelbench::LocalTcpPair& pair = *m_pairs.back();
    if (!m_tunnel->createTcpSession(pair.session, 0, "127.0.0.1", m_serverPort)) return false;
    int peer = -1;
    driveUntil([&] { return (peer = acceptWithin(m_serverListener, 0)) >= 0; });
    if (peer < 0) return false;
    m_fds.push_back(peer);
    appFd = pair.peer;
    peerFd = peer;
    return driveUntil([&] { return m_tunnel->sessionIds().size() >= m_pairs.size(); });
  }

  bool said(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_linesLock);
    return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
  }
  // Everything the device said, for failure messages: the frames of the
  // relay and the sub channels left out, those of the P2P leg kept.
  std::string story() {
    std::lock_guard<std::mutex> guard(m_linesLock);
    std::string out;
    for (const std::string& line : m_lines)
      if (line.find("frame ") == std::string::npos || line.compare(0, 10, "leg frame ") == 0) out += line + "\n";
    return out;
  }
  bool eventuallySaid(const std::string& line) {
    return driveUntil([&] { return said(line); });
  }
  // Without ticks: the switch's timers stay where they are.
  bool waitSaid(const std::string& line) {
    for (int i = 0; i < 5000 && !said(line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return said(line);
  }
  void stopDevice() {
    m_device.stop();
    if (m_deviceThread.joinable()) m_deviceThread.join();
  }

  LabTunnel& tunnel() { return *m_tunnel; }
  sim::SimTunnelDevice& device() { return m_device; }
  bool lastCheck() const { return m_checkResult; }
  void forceCheckNow() { m_nextCheck = 0; }

 private:
  LabClockInstalled m_clock;  // first: every member below runs on it
  LabOptions m_options;
  SharedPtr<CProxyClientConfig> m_config;
  P2PServerInfo m_server = nowhereServer();  // the second try's login and P2P request go unanswered
  SocketPtr m_legSocket;
  SocketPtr m_relaySocket;
  uint16_t m_legPort = 0;
  uint16_t m_serverPort = 0;
  int m_serverListener = -1;
  std::vector<std::unique_ptr<tunnelbench::LocalTcpPair>> m_pairs;
  std::vector<int> m_fds;
  sim::SimTunnelDevice m_device;
  std::thread m_deviceThread;
  std::mutex m_linesLock;
  std::vector<std::string> m_lines;
  std::unique_ptr<LabTunnel> m_tunnel;
  uint64_t m_nextCheck = 0;
  bool m_checkResult = true;
  bool m_heldForMove = false;
};

}  // namespace switchlab
