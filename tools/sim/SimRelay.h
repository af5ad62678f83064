// The simulated UDP relay: relay server and agents in one program. The relay
// answers each "/relay/agent" with an agent of that request's own: a UDP
// socket on a port of its own, and a fresh token. The client starts there
// ("/relay/start/<token>", WSSE checked against the login); its device binds
// there ("/relay/bind/<device key>", path 12, sent only by our simulation) at
// the agent address the client's "relay-channel" request named (its
// agentAddr field), or, on the "p2p-channel" road, punches towards it (the
// first other sender that is no request). Then the agent forwards datagrams
// between the two. Dialect 0.
//
// The agent address pairs the two ends: both learn it from the relay and no
// NAT rewrites it, whereas the client's own address differs per destination
// behind a NAT that maps each destination to a port of its own (its start
// reaches the agent from another port than its request reached the server
// from). An agent serves one client: a start from another sender or with
// another token is refused (403), a bind at an agent that holds no start, or
// holds one of another device, is refused (404); so two clients are never
// paired with each other, and a client that died while linking keeps its
// own agent, which no later client's device binds at. An agent closes when no
// start came within the client's relay window (the link's 10 s budget) of
// its issue, when no bind or punch took its start within that window of the
// start, or when its pair carried nothing for pairIdleMs. At most maxAgents
// are open; an agent request beyond them is answered 503. A resent agent
// request (same sender and CSeq, within the client's relay window of the
// first sending) gets the agent its first sending got; the same sender and
// CSeq later is a new request (a new client on a reused port), which gets an
// agent of its own.
//
// Forwarding costs a system call per batch, not per datagram: the serving
// thread waits on all its sockets at once, reads up to 64 slots from each
// that is ready, with receive coalescing where the system has it (a sender's
// run of equal datagrams arrives in one slot), and sends a batch's datagrams
// together, a run of equal ones to one peer as one segmented send. Every
// datagram leaves as it came, in the order it came.
//
// Locks: the agents are the serving thread's alone; lock_ guards the rules
// and records the other threads read. The latest recordsKept records are
// kept (SimRecordRing.h).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimRecordRing.h"
#include "SimScript.h"
#include "SimWire.h"

namespace sim {

struct SimRelayConfig {
  std::string bindIp = "127.0.0.1";
  // How long an agent waits for its client's start, and a start for its
  // device: the client's whole relay budget. A resent agent request gets
  // the first sending's agent within it too.
  uint64_t startWindowMs = 10000;
  // How long a pair may carry nothing before its agent closes.
  uint64_t pairIdleMs = 120000;
  // The clock of those limits; empty: the steady clock.
  std::function<uint64_t()> clockMs;
  int relayPort = 0;  // 0: any free port
  // Agents take ports agentPort to agentPort + maxAgents - 1, each the next
  // free one after the last given (0: any free port).
  int agentPort = 0;
  int maxAgents = 256;
  std::string agentHost;  // the agent address the relay names; empty: bindIp
  std::string user = "admin";
  std::string password = "admin";
  // The latest records kept; older ones are dropped.
  size_t recordsKept = 4096;
};

struct SimRelayRecord {
  std::string peer;
  std::string word;  // "agent", "start", "bind", "" for no request
  std::string token, dev;
  int agentPort = 0;  // the agent a start or bind came to
  int count = 0;
};

// The serving thread's receive slots and send batch, and one agent
// (SimRelay.cpp).
struct SimRelayRoom;
struct SimRelayAgent;

class SimRelay {
 public:
  SimRelay();
  ~SimRelay();
  SimRelay(const SimRelay&) = delete;
  SimRelay& operator=(const SimRelay&) = delete;

  bool start(const SimRelayConfig& config, std::string& error);
  void stop();
  int relayPort() const { return relayPort_; }
  // Rules by word "agent" (relay), "start" and "bind" (agent).
  bool addRule(const std::string& text, std::string& error);

  // The records kept (the latest recordsKept).
  std::vector<SimRelayRecord> records() const;
  // Every request recorded so far, the dropped ones too.
  size_t recordCount() const;
  // The records numbered `first` (0-based) on that are still kept; `missed`:
  // how many of them were dropped.
  std::vector<SimRelayRecord> recordsSince(size_t first, size_t& missed) const;
  // Until at least `count` requests were recorded in all.
  bool waitForRecords(size_t count, int timeoutMs) const;
  uint64_t forwardedBytes() const { return forwarded_.load(); }
  // Agents open now.
  int openAgents() const { return openAgents_.load(); }

 private:
  void serve();
  // Reads one batch from fd (agent null: the relay socket) and serves it.
  void serveBatch(int fd, SimRelayAgent* agent, SimRelayRoom& room);
  void onRelayDatagram(const std::string& bytes, const sockaddr_in& from);
  void onAgentDatagram(SimRelayAgent& agent, const std::string& bytes, const sockaddr_in& from);
  void onStart(SimRelayAgent& agent, const SimMessage& request, long long cseq, const sockaddr_in& from);
  void onBind(SimRelayAgent& agent, const std::string& dev, long long cseq, const sockaddr_in& from);
  // The rule for this request, or null; records it.
  bool ruleFor(SimRelayRecord& record, SimRule& rule);
  void answer(int fd, const sockaddr_in& to, int status, long long cseq,
              const std::vector<std::pair<std::string, std::string>>& fields);
  bool authorised(const SimMessage& request) const;
  // A new agent on a socket of its own, or null when none can open.
  SimRelayAgent* openAgent();
  // Closes the agents whose window or idle limit has passed.
  void closeExpiredAgents();
  uint64_t nowMs() const;

  SimRelayConfig config_;
  int relayFd_ = -1;
  int relayPort_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<int> openAgents_{0};

  std::vector<std::unique_ptr<SimRelayAgent>> agents_;
  bool agentsChanged_ = true;  // the wait list must be built again
  int nextAgentPort_ = 0;

  mutable std::mutex lock_;
  mutable std::condition_variable recorded_;
  std::vector<SimRule> rules_;
  SimRecordRing<SimRelayRecord> records_;
  std::map<std::string, int> counts_;  // by word: the four words only
};

}  // namespace sim
