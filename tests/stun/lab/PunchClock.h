// The link clock of a lab whose device punches: one clock
// (tools/labclock) read by the library in this process and by simdevice
// (--link-clock FILE --punch-on-link-clock 1), so that no check budget of
// either end runs while the lab waits for the other on a loaded machine.
//
// The stands, watched on both logs:
// - the clock stands from the client's P2P request (its answer time-out and
//   the link budget wait) and the device, as it answers the try it punches,
//   stops it too if the lab had not yet, so both agents are made at the
//   standing time, however late each end gets to it; a lab whose client
//   needs no link time before its request (standFromLinkStart) stands it
//   from the link's start instead;
// - once both have logged "Session count:" the clock runs kChecksRunMs, long
//   enough for every staggered first check, not for a resend nor for the
//   2 s budget; then it stands again, and every check not yet sent goes at
//   the end's next tick, however late that comes;
// - it stands on through the tunnel's set-up (its time-outs read the clock)
//   until the test has seen the channel up and calls release().
// Real time bounds only lack of progress (the test's own waits).
//
// Locks: none; the clock's words are atomic, the watcher only reads files.
// The mapping stays for the process's life: the library's process-wide
// threads read the clock until exit.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Net/LinkClock.h"
#include "SharedLinkClock.h"
#include "lab/LabFiles.h"

namespace pellixtest {

class PunchClock {
 public:
  // All of the staggered first checks (40 ms apart, 18 here) go within it;
  // the first resend comes at 1000 ms and the budget ends at 2000 ms.
  static constexpr uint64_t kChecksRunMs = 900;

  // Makes the clock's file and this process's link clock; false with the
  // reason when it cannot.
  bool install(std::string& error) {
    path_ = "/tmp/punch-link-" + std::to_string(::getpid()) + ".clock";
    std::unique_ptr<labclock::SharedLinkClock> made = labclock::SharedLinkClock::create(path_, error);
    if (!made) return false;
    // An earlier case's clock in this process stays mapped: a thread of the
    // library may still read it.
    static std::vector<labclock::SharedLinkClock*>* const earlier = new std::vector<labclock::SharedLinkClock*>;
    if (clock() != nullptr) earlier->push_back(clock());
    clock() = made.release();
    Vornex::Tou::setLinkClock(&read);
    return true;
  }

  const std::string& path() const { return path_; }
  std::vector<std::string> deviceOptions() const {
    return {"--link-clock", path_, "--punch-on-link-clock", "1"};
  }

  // Starts the watch of the client's and the device's logs.
  void watch(const std::string& clientLog, const std::string& deviceLog) {
    clientLog_ = clientLog;
    deviceLog_ = deviceLog;
    watcher_ = std::thread([this] { follow(); });
  }

  // The clock stands from now: for a lab that starts the link right after,
  // whose steps before the P2P request (the STUN query, the request's
  // build) wait on no link time, so the link budget spends nothing while
  // this process or the platform is slow to get there.
  void standFromLinkStart() {
    if (clock() != nullptr) clock()->stopWithin(0);
  }

  // The clock runs on for good, from where it stood.
  void release() {
    done_ = true;
    if (watcher_.joinable()) watcher_.join();
    runFreely();
  }
  // The same from a child forked after watch(), which has no watcher.
  static void runFreely() {
    if (clock() != nullptr) clock()->release();
  }
  // The clock stands from now until runFreely(): for a step whose time-out
  // reads the clock (a session's connect) while the step waits on a peer
  // that a loaded machine may starve.
  static void stand() {
    if (clock() != nullptr) clock()->stopWithin(0);
  }

  ~PunchClock() {
    release();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // How far the watch came: 0 waiting for both agents, 1 checks running,
  // 2 both ends' checks over (the clock stands for the tunnel).
  int step() const { return step_; }

 private:
  static labclock::SharedLinkClock*& clock() {
    static labclock::SharedLinkClock* shared = nullptr;
    return shared;
  }
  static uint64_t read() { return clock()->nowMs(); }

  void follow() {
    while (!done_) {
      const std::string client = labfiles::readFile(clientLog_);
      const std::string device = labfiles::readFile(deviceLog_);
      if (step_ == 0 && has(client, " send p2p-channel,cseq[")) clock()->stopWithin(0);  // an earlier stop wins
      if (step_ == 0 && has(client, "Session count:") && has(device, "Session count:")) {
        clock()->runOn(kChecksRunMs);
        step_ = 1;
      }
      if (step_ == 1 && (has(client, "ICE check sucess!") || has(client, "ICE check fail!")) &&
          (has(device, "punched local ") || has(device, "punch failed"))) {
        step_ = 2;
        return;
      }
      ::usleep(5000);  // a poll of the logs; each pass looks for the next line
    }
  }

  static bool has(const std::string& text, const char* line) { return text.find(line) != std::string::npos; }

  std::string path_;
  std::string clientLog_;
  std::string deviceLog_;
  std::atomic<bool> done_{false};
  std::atomic<int> step_{0};
  std::thread watcher_;
};

}  // namespace pellixtest
