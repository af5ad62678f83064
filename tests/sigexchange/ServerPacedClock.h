// Exchange time that passes only when the simulated servers have handled all
// they got and nothing waits on the socket: a wait ends with the answer when one
// is there, and is spent whole when none can come, however late the server's
// thread runs. So a resend or a budget of the exchange never races the
// server's thread on a busy machine. Notes the exchange time at which each
// request reached the server.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "../infra/progress.h"
#include "P2PSDK/ExchangeClock.h"
#include "SimServer.h"

namespace harness {

class ServerPacedClock : public Vornex::Tou::ExchangeClock {
 public:
  // Installed for the exchanges of the whole process until destroyed.
  explicit ServerPacedClock(const sim::SimServer& server) : ServerPacedClock({&server}) {}
  // Several servers: time passes only when every one of them is idle.
  explicit ServerPacedClock(std::vector<const sim::SimServer*> servers)
      : servers_(std::move(servers)) {
    Vornex::Tou::setExchangeClock(this);
  }
  ~ServerPacedClock() override { Vornex::Tou::setExchangeClock(nullptr); }
  ServerPacedClock(const ServerPacedClock&) = delete;
  ServerPacedClock& operator=(const ServerPacedClock&) = delete;

  uint64_t nowMs() override { return now_; }
  bool waitReadable(Vornex::DAZEzaruz::Socket& socket, unsigned waitMs) override {
    testsupport::ProgressWatch watch;
    for (;;) {
      // Idle first: an answer it sent is on the socket by the next check.
      // The records last: a request whose answer is there was recorded first.
      bool idle = true;
      for (const sim::SimServer* server : servers_) idle = server->idle() && idle;
      const bool answered = readable(socket);
      size_t heard = 0;
      for (const sim::SimServer* server : servers_) heard += server->records().size();
      while (sentAt.size() < heard) sentAt.push_back(now_);
      if (answered) return true;
      if (idle || watch.stalled(heard)) {
        now_ += waitMs;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<uint64_t> sentAt;

 private:
  static bool readable(Vornex::DAZEzaruz::Socket& socket) {
    pollfd watch = {socket.getFd(), POLLIN, 0};
    return poll(&watch, 1, 0) > 0;
  }

  std::vector<const sim::SimServer*> servers_;
  uint64_t now_ = 1000000;
};

}  // namespace harness
