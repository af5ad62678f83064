// The simulated TCP relay agent: one listening TCP socket. A device connects
// and binds a token with "/tcprelay/device-bind" (our simulation's request);
// a client connects and binds the token the server gave it with
// "/tcprelay/client-bind" (WSSE checked against the login). Each bind is
// answered at once; once a client and a device hold the same token the agent
// copies bytes both ways until either side closes. Dialect-2 messages are
// each a 16-byte vector and the AES-128-OFB cipher of the text.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SimRecordRing.h"
#include "SimScript.h"
#include "SimWire.h"

namespace sim {

struct SimTcpAgentConfig {
  int dialect = 0;
  std::string bindIp = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string user = "admin";
  std::string password = "admin";
  std::string mode2Key;  // empty: PELLIX_SIGNAL_KEY_MODE2
  // The latest records kept; older ones are dropped.
  size_t recordsKept = 1024;
};

struct SimBindRecord {
  std::string peer;   // "ip:port"
  std::string word;   // "client-bind", "device-bind", or "" for no bind
  std::string token;
  long long cseq = 0;
  int count = 0;      // of this word, 1-based
};

// The first complete message of a stream (dialect 2: vector and cipher each),
// removed from `buffer` with its bytes: 1 with the text; 0 while incomplete;
// -1 when the bytes can never make one (no head within 8192 bytes, or a
// longer body).
int cutStreamMessage(std::string& buffer, int dialect, const std::string& mode2Key,
                     std::string& text);

class SimTcpAgent {
 public:
  SimTcpAgent() = default;
  ~SimTcpAgent();
  SimTcpAgent(const SimTcpAgent&) = delete;
  SimTcpAgent& operator=(const SimTcpAgent&) = delete;

  bool start(const SimTcpAgentConfig& config, std::string& error);
  void stop();
  int port() const { return port_; }
  // Rules by word "client-bind" / "device-bind" (status, drop, delay, silent,
  // split, refuse).
  bool addRule(const std::string& text, std::string& error);

  // The records kept (the latest recordsKept).
  std::vector<SimBindRecord> records() const;
  // Every message recorded so far, the dropped ones too.
  size_t recordCount() const;
  // The records numbered `first` (0-based) on that are still kept; `missed`:
  // how many of them were dropped.
  std::vector<SimBindRecord> recordsSince(size_t first, size_t& missed) const;
  // Until at least `count` messages were recorded in all.
  bool waitForRecords(size_t count, int timeoutMs) const;
  // True when no connection waits to be accepted, no connection before its
  // bind has unread bytes, and no message is being handled: whatever the
  // agent will answer, it has answered. Bound pairs are not looked at.
  bool idle() const;
  // Bytes copied from clients to devices and back, over all pairs.
  uint64_t copiedBytes() const { return copied_.load(); }

 private:
  struct Bound {
    int fd;
    std::string leftover;  // bytes read after the bind message
  };

  // Counts a connection's message handling for idle(), from the read that
  // takes its bytes until its answer is sent.
  class Handling;

  void acceptLoop();
  void serveConnection(int fd, std::string peer);
  // Reads and answers until the connection binds (the fd then belongs to
  // the pair), ends, or can carry no message.
  void serveUnbound(int fd, const std::string& peer);
  // The first complete message in `buffer` (removed with its bytes); 0 when
  // incomplete, -1 when it can never be one.
  int cutMessage(std::string& buffer, std::string& text) const;
  void answer(int fd, int status, long long cseq, const SimRule* rule);
  // Pairs a bound side with the waiting other side of the token.
  void bindSide(const std::string& word, const std::string& token, Bound side);
  void copy(int from, int to, std::string leftover);
  std::string wire(const std::string& text) const;
  bool authorised(const SimMessage& request) const;

  SimTcpAgentConfig config_;
  const Dialect* dialect_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> copied_{0};
  std::thread acceptThread_;

  mutable std::mutex lock_;
  mutable std::condition_variable recorded_;
  std::vector<SimRule> rules_;
  SimRecordRing<SimBindRecord> records_;
  std::map<std::string, int> counts_;
  std::map<std::string, Bound> waitingClients_, waitingDevices_;  // by token
  std::vector<int> fds_;                                          // every accepted fd
  std::set<int> unbound_;  // served connections that have not bound yet
  int handling_ = 0;       // connections inside a read and its answer
  std::vector<std::thread> threads_;
};

}  // namespace sim
