// Exchange time that passes only when the simulated servers and LAN devices
// have handled all they got and nothing waits on the socket: a wait ends with
// the answer when one is there, and is spent whole when none can come, however
// late their threads run. So a resend or a budget of the exchange never races
// a simulated peer's thread on a busy machine. A device's delayed answer goes
// out when this time reaches it (give the device clockMs()). Notes the
// exchange time at which each request reached a server.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "../infra/progress.h"
#include "P2PSDK/ExchangeClock.h"
#include "SimDevice.h"
#include "SimServer.h"

namespace harness {

// The same pacing for a time the test drives itself (a fake link clock, the
// `now` of a heartbeat): quiet() says whether that time may move on. It is
// quiet while every server and device has handled all it got, so whatever
// they will answer is already on the driven side's socket; and, when a
// socket is given, while that holds no unread datagram. Peers that heard
// nothing new for the no-progress limit no longer hold the time.
class ServerPace {
 public:
  explicit ServerPace(const sim::SimServer& server) : ServerPace({&server}) {}
  explicit ServerPace(std::vector<const sim::SimServer*> servers,
                      std::vector<const sim::SimDevice*> devices = {})
      : servers_(std::move(servers)), devices_(std::move(devices)) {}

  // Without a socket, ask before the step that reads every answer there is.
  bool quiet(int unreadFd = -1) {
    // Idle first: an answer sent before is on the socket by the next check.
    bool idle = true;
    size_t heard = 0;
    for (const sim::SimServer* server : servers_) {
      idle = server->idle() && idle;
      heard += server->recordCount();
    }
    for (const sim::SimDevice* device : devices_) {
      idle = device->idle() && idle;
      heard += device->queries().size();
    }
    if (idle && unreadFd >= 0) {
      pollfd unread = {unreadFd, POLLIN, 0};
      idle = poll(&unread, 1, 0) <= 0;
    }
    return idle || watch_.stalled(heard);
  }

 private:
  std::vector<const sim::SimServer*> servers_;
  std::vector<const sim::SimDevice*> devices_;
  testsupport::ProgressWatch watch_;
};

class ServerPacedClock : public Vornex::Tou::ExchangeClock {
 public:
  // Installed for the exchanges of the whole process until destroyed.
  explicit ServerPacedClock(const sim::SimServer& server) : ServerPacedClock({&server}) {}
  // Several servers, and devices: time passes only when every one is idle.
  explicit ServerPacedClock(std::vector<const sim::SimServer*> servers,
                            std::vector<const sim::SimDevice*> devices = {})
      : servers_(std::move(servers)), devices_(std::move(devices)) {
    Vornex::Tou::setExchangeClock(this);
  }
  ~ServerPacedClock() override { Vornex::Tou::setExchangeClock(nullptr); }
  ServerPacedClock(const ServerPacedClock&) = delete;
  ServerPacedClock& operator=(const ServerPacedClock&) = delete;

  // For a device's SimDeviceConfig::clockMs; the device's devices are added
  // with watch() once started.
  std::function<uint64_t()> clockMs() {
    return [this] { return now_.load(); };
  }
  // Paces on a device too (call before the exchange begins).
  void watch(const sim::SimDevice& device) { devices_.push_back(&device); }

  uint64_t nowMs() override { return now_.load(); }
  bool waitReadable(Vornex::DAZEzaruz::Socket& socket, unsigned waitMs) override {
    testsupport::ProgressWatch watch;
    const uint64_t end = now_.load() + waitMs;
    for (;;) {
      // Idle first: an answer it sent is on the socket by the next check.
      // The records last: a request whose answer is there was recorded first.
      bool idle = true;
      for (const sim::SimServer* server : servers_) idle = server->idle() && idle;
      for (const sim::SimDevice* device : devices_) idle = device->idle() && idle;
      const bool answered = readable(socket);
      size_t heard = 0;
      for (const sim::SimServer* server : servers_) heard += server->recordCount();
      {
        std::lock_guard<std::mutex> guard(sentLock_);
        while (sentAt.size() < heard) sentAt.push_back(now_.load());
      }
      for (const sim::SimDevice* device : devices_) heard += device->queries().size();
      if (answered) return true;
      // Quiet: time moves to the next held answer inside the wait, which the
      // device then sends (it is not idle until it has), else past the wait.
      uint64_t due = 0;
      if (idle && nextHeldAnswer(due) && due <= end) {
        advanceTo(due);
      } else if (idle || watch.stalled(heard)) {
        advanceTo(end);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<uint64_t> sentAt;  // read once no exchange runs any more

 private:
  // Time only moves on: of several threads waiting at once, one whose wait
  // ends earlier must not take the others' time back.
  void advanceTo(uint64_t ms) {
    uint64_t now = now_.load();
    while (now < ms && !now_.compare_exchange_weak(now, ms)) {
    }
  }
  static bool readable(Vornex::DAZEzaruz::Socket& socket) {
    pollfd watch = {socket.getFd(), POLLIN, 0};
    return poll(&watch, 1, 0) > 0;
  }
  bool nextHeldAnswer(uint64_t& due) const {
    bool any = false;
    for (const sim::SimDevice* device : devices_) {
      uint64_t at = 0;
      if (!device->nextAnswerAt(at)) continue;
      due = any ? std::min(due, at) : at;
      any = true;
    }
    return any;
  }

  std::vector<const sim::SimServer*> servers_;
  std::vector<const sim::SimDevice*> devices_;
  std::atomic<uint64_t> now_{1000000};
  std::mutex sentLock_;  // sentAt, when several threads wait at once
};

}  // namespace harness
