// The punches `simdevice --p2p-after-relay` holds (SimP2PDeviceAfterRelay.cpp):
// one per client (by its key, Identify@address), each waiting until a relay
// tunnel of that client (by IP) has carried a session. A punch held longer
// than its limit on the link clock is dropped: the client's checks for that
// try read the same clock and have given up by then, and a client whose
// relay never carries a session would otherwise leave its punch behind for
// good. The lab stands that clock while it waits on a loaded machine, so
// the limit never cuts a wait the lab holds.
// The serving thread's alone (no lock).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace sim {

template <class Punch>
class SimHeldPunches {
 public:
  explicit SimHeldPunches(uint64_t limitMs) : limitMs_(limitMs) {}

  // Holds the client's punch from nowMs (a later one of the same client
  // replaces it).
  void hold(const std::string& clientKey, const std::string& clientIp, const Punch& punch, uint64_t nowMs) {
    held_[clientKey] = Held{punch, clientIp, nowMs};
  }

  // Takes out the punches held past the limit (`expired(clientIp)`), then
  // those whose client `carried(clientIp)` names (`go(clientKey, clientIp,
  // punch)`); the others stay.
  template <class Carried, class Go, class Expired>
  void sweep(uint64_t nowMs, Carried carried, Go go, Expired expired) {
    for (auto it = held_.begin(); it != held_.end();) {
      const Held held = it->second;
      const std::string clientKey = it->first;
      if (nowMs > held.sinceMs && nowMs - held.sinceMs > limitMs_) {
        it = held_.erase(it);
        expired(held.clientIp);
      } else if (carried(held.clientIp)) {
        it = held_.erase(it);
        go(clientKey, held.clientIp, held.punch);
      } else {
        ++it;
      }
    }
  }

  size_t size() const { return held_.size(); }
  uint64_t limitMs() const { return limitMs_; }

 private:
  struct Held {
    Punch punch;
    std::string clientIp;
    uint64_t sinceMs;
  };
  uint64_t limitMs_;
  std::map<std::string, Held> held_;
};

}  // namespace sim
