// The simulated UDP relay: relay server and agent in one program, each on a
// UDP socket of its own. The relay answers "/relay/agent" with the agent's
// address and a fresh token; the agent answers "/relay/start/<token>" (WSSE
// checked against the login) and pairs that client's source with a device:
// the device that bound "/relay/bind/<device key>" (path 12, sent only by our
// simulation) naming that client, or, when no device binds, the first other
// sender that is no request (the device's punch on the "p2p-channel" road).
// Then it forwards datagrams between the two. Dialect 0.
//
// The device names the client it answers by the address its "relay-channel"
// request came from (ClientIP and ClientPort as the P2P server forwards
// them): the relay link sends that request, its agent request and its start
// from its one socket, so that is the start's source too. A bind naming no
// waiting start of that device is refused (404); a start that no bind took
// within the client's relay window (the link's 10 s budget) is dropped, so a
// client that ended early never takes a later client's device. A bind that
// names no client (an older stand-in) takes the oldest start still waiting.
//
// Forwarding costs a system call per batch, not per datagram: the serving
// thread reads up to 64 slots at once, with receive coalescing where the
// system has it (a sender's run of equal datagrams arrives in one slot), and
// sends a batch's datagrams together, a run of equal ones to one peer as one
// segmented send. Every datagram leaves as it came, in the order it came.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "SimScript.h"
#include "SimWire.h"

namespace sim {

struct SimRelayConfig {
  std::string bindIp = "127.0.0.1";
  // How long a start waits for its device's bind: the client's whole relay
  // budget, counted from its start.
  uint64_t startWindowMs = 10000;
  // The clock of that window; empty: the steady clock.
  std::function<uint64_t()> clockMs;
  int relayPort = 0;  // 0: any free port
  int agentPort = 0;
  std::string agentHost;  // the agent address the relay names; empty: bindIp
  std::string user = "admin";
  std::string password = "admin";
};

struct SimRelayRecord {
  std::string peer;
  std::string word;  // "agent", "start", "bind", "" for no request
  std::string token, dev;
  std::string client;  // a bind: the client it names ("ip:port"), if any
  int count = 0;
};

// The serving thread's receive slots and send batch (SimRelay.cpp).
struct SimRelayRoom;

class SimRelay {
 public:
  SimRelay() = default;
  ~SimRelay();
  SimRelay(const SimRelay&) = delete;
  SimRelay& operator=(const SimRelay&) = delete;

  bool start(const SimRelayConfig& config, std::string& error);
  void stop();
  int relayPort() const { return relayPort_; }
  int agentPort() const { return agentPort_; }
  // Rules by word "agent" (relay), "start" and "bind" (agent).
  bool addRule(const std::string& text, std::string& error);

  std::vector<SimRelayRecord> records() const;
  bool waitForRecords(size_t count, int timeoutMs) const;
  uint64_t forwardedBytes() const { return forwarded_.load(); }

 private:
  void serve();
  // Reads one batch from fd and serves it; false when nothing waited.
  bool serveBatch(int fd, SimRelayRoom& room);
  void onRelayDatagram(const std::string& bytes, const std::string& peer);
  void onAgentDatagram(const std::string& bytes, const std::string& peer);
  // The rule for this request, or null; records it.
  bool ruleFor(SimRelayRecord& record, SimRule& rule);
  void answer(int fd, const std::string& peer, int status, long long cseq,
              const std::vector<std::pair<std::string, std::string>>& fields);
  bool authorised(const SimMessage& request) const;
  void pair(const std::string& client, const std::string& device);
  // Adds peer to the queue of dev unless it waits there already.
  static void waitFor(std::multimap<std::string, std::string>& waiting, const std::string& dev, const std::string& peer);
  // A start: paired with a device that bound first, else it waits.
  void onStart(const std::string& dev, const std::string& peer);
  // A bind; false when it names a client that no start of dev waits for.
  bool onBind(const std::string& dev, const std::string& client, const std::string& peer);
  // Drops the starts whose window has passed.
  void dropLateStarts();
  uint64_t nowMs() const;

  SimRelayConfig config_;
  int relayFd_ = -1, agentFd_ = -1;
  int relayPort_ = 0, agentPort_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> forwarded_{0};

  mutable std::mutex lock_;
  mutable std::condition_variable recorded_;
  std::vector<SimRule> rules_;
  std::vector<SimRelayRecord> records_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> tokens_;          // token -> issued (Dev of the agent request)
  // Dev -> client or device "ip:port", in arrival order: several clients of
  // one device are paired with its binds one by one.
  std::multimap<std::string, std::string> waitingClients_;
  std::map<std::string, uint64_t> startedAt_;  // a waiting client "ip:port" -> when its start came
  std::multimap<std::string, std::string> boundDevices_;
  // Paired addresses, both ways, by addressKey (SimRelay.cpp).
  std::unordered_map<uint64_t, sockaddr_in> partner_;
};

}  // namespace sim
