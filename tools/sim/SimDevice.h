// The simulated LAN device: one UDP socket (port 28591 by default) that
// answers the device-information query a client broadcasts,
//
//   "<GET token> <info path><key> HTTP/1.1\r\n\r\n"   (enciphered in dialect 2)
//
// for its own key (or, as "another device", for any key) with a 200 whose
// body holds Info (DevInfo) and DevVersion, or as its script says.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimRecordRing.h"
#include "SimWire.h"

namespace sim {

enum class DeviceScript { answer, status, noBody, garbage, silence, delay };

struct SimDeviceConfig {
  int dialect = 0;
  std::string bindIp = "0.0.0.0";
  int port = 28591;
  std::string key;       // the device key it answers for ("pid@id" or "id")
  bool anyKey = false;   // answer every key: "another device"
  // Empty: taken from PELLIX_SIGNAL_KEY_MODE2, PELLIX_DEVINFO_KEY, PELLIX_DEVINFO_IV.
  std::string mode2Key, devInfoKey, devInfoIv;
  std::string devInfoJson = "{}";
  std::string devVersion = "6.7.15";
  DeviceScript script = DeviceScript::answer;
  int status = 200;      // for DeviceScript::status
  int delayMs = 0;       // for DeviceScript::delay
  // Milliseconds that DeviceScript::delay counts; empty: the steady clock.
  // A test gives the clock its client waits on, so "answers after 100 ms"
  // holds in that time however late this thread runs.
  std::function<uint64_t()> clockMs;
  // The latest queries kept; older ones are dropped.
  size_t queriesKept = 1024;
};

struct SimDeviceQuery {
  std::string peer;  // "ip:port"
  std::string key;   // "" when the datagram was not the query
};

// The key of an exact LAN query text of the dialect, or false.
bool parseLanQuery(const Dialect& d, const std::string& text, std::string& key);
// "HTTP/1.1 <status> <reason>", Content-Length and the body when there is one.
std::string deviceAnswerText(int status, const std::string& body);

class SimDevice {
 public:
  SimDevice() = default;
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // Binds (in the caller's network namespace) and starts serving.
  bool start(const SimDeviceConfig& config, std::string& error);
  void stop();
  // The port it is bound to (config.port, or the one given for 0).
  int port() const { return port_; }
  // The datagrams kept (the latest queriesKept), each a query or not.
  std::vector<SimDeviceQuery> queries() const;
  // Every datagram recorded so far, the dropped ones too.
  size_t queryCount() const;
  // The records numbered `first` (0-based) on that are still kept; `missed`:
  // how many of them were dropped.
  std::vector<SimDeviceQuery> queriesSince(size_t first, size_t& missed) const;
  // Until at least `count` datagrams were recorded in all.
  bool waitForQueries(size_t count, int timeoutMs) const;
  // True when every datagram that reached the device has been answered,
  // dropped or held for its delay, and no held answer is due: whatever it
  // will send before its clock moves on, it has sent.
  bool idle() const;
  // The clock time at which the earliest held answer goes out; false when
  // none is held.
  bool nextAnswerAt(uint64_t& dueMs) const;

 private:
  struct Held {
    uint64_t dueMs;
    std::string bytes;
    std::string peer;
  };

  uint64_t nowMs() const;
  void sendDue();
  void sendTo(const std::string& bytes, const std::string& peer);
  void serve();
  void handle(const std::string& datagram, const std::string& peer);
  std::string wire(const std::string& text) const;
  std::string normalBody() const;

  SimDeviceConfig config_;
  const Dialect* dialect_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Held by the serving thread while it reads and handles a datagram or
  // sends due answers; idle() takes it to see the device between the two.
  mutable std::mutex serving_;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  SimRecordRing<SimDeviceQuery> queries_;
  std::vector<Held> held_;  // delayed answers, under lock_
};

}  // namespace sim
