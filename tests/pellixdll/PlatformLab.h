// The exports against the simulated platform, inside a network namespace
// that the test process makes for itself (the P2P kind offers interface
// addresses and the local kind broadcasts): lo and a veth pair
// (10.201.0.1/24), the server in process on 127.0.0.1, simdevice as a child.
// The namespace goes with the process.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OwnNetwork.h"
#include "PellixDll.h"
#include "lab/PunchClock.h"
#include "ServerPacedClock.h"
#include "SimServer.h"
#include "ZrlLogFile.h"
#include "lab/LabFiles.h"
#include "lab/SimPlatform.h"

namespace pellixtest {

constexpr const char* kDevice = stuntest::kLabDevice;
constexpr char kDevUser[] = "admin";
constexpr const char* kDevPassword = stuntest::kLabDevicePassword;
constexpr char kDevVersion[] = "6.7.15|1.1.0";
constexpr int kServerPort = 6000;
constexpr char kServerPassword[] = "srvPw-7731";
constexpr char kDevInfoJson[] = "{\"channels\":2,\"name\":\"porch camera\"}";
// A lab's bound on a standstill: the product's budgets run on the link clock.
constexpr int kNoProgressMs = 60000;

class PlatformLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace";
    ASSERT_TRUE(enterOwnNetworkNamespace());
    ::setenv("PELLIX_LOCALADDR_IV", "lAddrVector-0123", 1);
    ::setenv("PELLIX_DEVINFO_KEY", "devInfoKey-0123456789abcdefghijk", 1);
    ::setenv("PELLIX_DEVINFO_IV", "devInfoVector-01", 1);
    sim::SimConfig config;
    config.onlineDevices.insert(kDevice);
    config.devInfoJson = kDevInfoJson;
    config.password = kServerPassword;
    config.port = kServerPort;  // alone in this namespace
    config.us = "127.0.0.1:" + std::to_string(kServerPort);
    configure(config);
    std::string error;
    ASSERT_TRUE(server_.start(config, error)) << error;
  }

  void TearDown() override {
    punchClock_.release();
    if (handle_ != nullptr) Pellix_UnInit(0, handle_);
    handle_ = nullptr;
    paced_.reset();  // no exchange of the library runs any more
    device_.stop();
    server_.stop();
  }

  // The library's exchanges wait on time that passes only while the server
  // has nothing left to answer (ServerPacedClock): a wait ends early only
  // when no answer can come, never because the server's thread waited for a
  // CPU. For the whole case, until the library is gone.
  void paceExchangesByServer() { paced_.reset(new harness::ServerPacedClock(server_)); }

  // Changes the server's configuration before it starts.
  virtual void configure(sim::SimConfig&) {}

  void* login() {
    EXPECT_EQ(0, Pellix_Init(0, "127.0.0.1", server_.port(), kServerPassword, "admin", &handle_, 0));
    return handle_;
  }

  // simdevice behind the server, registered when this returns true.
  bool startDevice(const std::vector<std::string>& options = {}) {
    std::vector<std::string> all = {"--seconds", "120"};
    all.insert(all.end(), options.begin(), options.end());
    return stuntest::startLabDevice(device_, SIMDEVICE_PATH, "", "127.0.0.1:" + std::to_string(server_.port()),
                                    all, {}, deviceLogPath());
  }
  // The same on one link clock with this process (PunchClock.h): neither
  // end's check budget nor the tunnel's set-up runs while it waits for the
  // other. The clock runs freely again once waitTunnelUp() has returned.
  // A test that forks starts the watch after the fork (watchPunch): a
  // thread allocating while fork runs can leave the child's allocator locked.
  bool startDeviceOnLinkClock(const std::vector<std::string>& options = {}, bool watchNow = true) {
    std::string error;
    if (!punchClock_.install(error)) {
      ADD_FAILURE() << error;
      return false;
    }
    std::vector<std::string> all = punchClock_.deviceOptions();
    all.insert(all.end(), options.begin(), options.end());
    if (!startDevice(all)) return false;
    if (watchNow) watchPunch();
    return true;
  }
  void watchPunch() { punchClock_.watch(log_.path(), deviceLogPath()); }
  // The channel state once the tunnel is up (0), or the last one seen after
  // kNoProgressMs; the link clock runs on afterwards.
  int waitTunnelUp(int localPort) {
    const int state = waitChannel(localPort, 0, kNoProgressMs);
    punchClock_.release();
    return state;
  }
  std::string deviceLogPath() const { return "/tmp/pellixdll-device-" + std::to_string(::getpid()) + ".log"; }
  std::string deviceLog() const { return device_.log(); }

  int connect(int* localPort) {
    return Pellix_Connect(0, handle_, kDevice, 80, localPort, kDevUser, kDevPassword, "",
                          kDevVersion);
  }

  // Polls the channel state until it is `want` or the time is up; the last
  // state seen.
  int waitChannel(int localPort, int want, int ms) {
    int state = -1;
    for (int waited = 0; waited <= ms; waited += 50) {
      state = Pellix_QueryChannelStatus(0, handle_, localPort);
      if (state == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return state;
  }

  // True once `line` is in the library's log; false after kNoProgressMs
  // without it.
  bool waitForLogLine(const std::string& line) const {
    for (int waited = 0; waited <= kNoProgressMs; waited += 10) {
      if (log_.contains(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  ZrlLogFile log_;
  PunchClock punchClock_;
  sim::SimServer server_;
  std::unique_ptr<harness::ServerPacedClock> paced_;
  stuntest::LabProgram device_;
  void* handle_ = nullptr;
};

}  // namespace pellixtest
