// The simulated P2P server: one UDP socket on a loopback address speaking
// one dialect. It checks WSSE against its login, answers the server probe,
// server information, device probe and device information requests, follows
// the scripting rules, and records every request it receives. What it keeps
// is bounded: the latest recordsKept requests (SimRecordRing.h), the
// devicesKept devices registered last, the request counts of the 1024 words
// seen last.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SimRecordRing.h"
#include "SimScript.h"
#include "SimWire.h"

namespace sim {

struct SimConfig {
  int dialect = 0;  // 0, or 2 (datagrams enciphered with the mode-2 key)
  std::string bindIp = "127.0.0.1";
  int port = 0;     // 0: any free port
  std::string user = "admin";
  std::string password = "admin";
  // Empty: taken from PELLIX_SIGNAL_KEY_MODE2, PELLIX_DEVINFO_KEY, PELLIX_DEVINFO_IV.
  std::string mode2Key, devInfoKey, devInfoIv;
  std::string us = "127.0.0.1";  // server information fields, sent as given
  std::string ps = "127.0.0.1";
  std::set<std::string> onlineDevices;
  std::string devInfoJson = "{}";
  std::string devVersion = "6.7.15";
  int dateSkewSeconds = 0;       // the server's clock minus the real one
  int createdWindowSeconds = 0;  // >0: a Created further off the server's clock gets a 401
  // The answer to the NAT prober's query (no WSSE, no CSeq): STUN, PortNum and, when not
  // empty, CheckSpace, each sent as given. Rules on the word "stun-info" still apply.
  std::string stun = "127.0.0.1:3478";
  std::string stunPorts = "3";
  std::string checkSpace;
  // "ip:port" of the TCP relay agent: "tcprelay-channel" for a registered
  // device is answered at once with Agent and a fresh Token, and forwarded
  // to the device with that Token added. Empty: forwarded like the others.
  std::string tcpAgent;
  // "ip:port" of the relay server named by "/online/relay" (Address); empty: 404.
  std::string relay;
  // The latest requests kept as records; older ones are dropped.
  size_t recordsKept = 1024;
  // Devices kept registered; a new key beyond them drops the one registered
  // (or kept alive) longest ago.
  size_t devicesKept = 1024;
};

struct SimRequest {
  uint64_t arrivalMs = 0;  // steady clock, milliseconds
  std::string peer;        // "ip:port"
  std::string text;        // deciphered text
  std::string word;        // path word, "" when the text is not a request
  int count = 0;           // of this word, 1-based
};

class SimServer {
 public:
  SimServer() = default;
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Binds and starts the serving thread; false with a reason on failure.
  bool start(const SimConfig& config, std::string& error);
  void stop();
  int port() const { return port_; }

  void addRule(const SimRule& rule);
  bool addRule(const std::string& text, std::string& error);
  void setUs(const std::string& us);
  void setDateSkew(int seconds);

  // The records kept (the latest recordsKept).
  std::vector<SimRequest> records() const;
  // Every request recorded so far, the dropped ones too.
  size_t recordCount() const;
  // The records numbered `first` (0-based) on that are still kept; `missed`:
  // how many of them were dropped.
  std::vector<SimRequest> recordsSince(size_t first, size_t& missed) const;
  // Waits until at least `count` requests were recorded in all.
  bool waitForRecords(size_t count, int timeoutMs) const;
  // True when every datagram that reached the server has been handled and no
  // delayed answer is still held back: whatever it will send, it has sent.
  bool idle() const;
  // Steady clock in milliseconds, as in the records.
  static uint64_t nowMs();
  // The source address ("ip:port") a device registered from, or "".
  std::string deviceAddress(const std::string& key) const;

 private:
  struct Pending {
    uint64_t dueMs;
    std::string bytes;
    std::string peer;
    bool fromOtherPort;
  };

  void serve();
  void handle(const std::string& datagram, const std::string& peerIp, int peerPort);
  // The request's count among those of its word (1-based).
  int countRequest(const std::string& word);
  void answerStunInfo(const std::string& peer, int count);
  std::string normalAnswer(const SimMessage& request, const std::string& word, long long cseq);
  bool authorised(const SimMessage& request) const;
  // Registration (path 2) and keep-alive (path 3) of a simulated device.
  void registerDevice(const SimMessage& request, const std::string& peer, long long cseq);
  // A client's link request to the device's registered address, with the
  // client's observed address; false when there is nothing to forward to.
  bool forwardToDevice(const SimMessage& request, const std::string& word, const std::string& peer,
                       long long cseq);
  // A device's answer back to the client, with the device's observed address.
  void forwardToClient(int status, const SimMessage& answer, const std::string& devicePeer);
  std::string wire(const std::string& text) const;
  void sendTo(const std::string& bytes, const std::string& peer, bool fromOtherPort);
  long long serverNow() const;

  SimConfig config_;
  const Dialect* dialect_ = nullptr;
  int fd_ = -1;
  int otherFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex serving_;  // held while a datagram or due answers are handled
  mutable std::mutex lock_;
  mutable std::condition_variable recorded_;
  std::vector<SimRule> rules_;
  SimRecordRing<SimRequest> records_;
  std::vector<Pending> pending_;
  // Requests counted by word, and when (in requests) each word came last.
  struct WordCount {
    int count = 0;
    uint64_t lastSeen = 0;
  };
  std::map<std::string, WordCount> counts_;
  uint64_t requestsSeen_ = 0;  // parsed requests: the order of lastSeen
  bool silent_ = false;

  struct Forward {
    std::string clientPeer;
    long long clientCseq;
    bool answered;  // the server answered the client itself
    std::string answer;  // that answer, for a resend of the same request
  };
  struct Registered {
    std::string peer;   // "ip:port"
    uint64_t lastSeen;  // the request that registered or kept it alive
  };
  std::map<std::string, Registered> devices_;  // by device key
  std::map<long long, Forward> forwards_;       // by the CSeq sent to the device
  long long nextForwardCseq_ = 70000;
};

}  // namespace sim
