// A login released while other threads of the caller are inside calls on it,
// through libPellixDll.so (under ASan, and ./dev.sh tsan): the release waits
// for the calls in progress, every thread returns, and calls made after it
// get the null-handle code. The server is a UDP socket of the test that
// reads the queries and never answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "OwnNetwork.h"
#include "PellixDll.h"
#include "SilentServer.h"
#include "ZrlLogFile.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far beyond the longest call (Pellix_GetDeviceInfo, about 6.3 s): only a
// release that never returns fails it.
constexpr auto kReleaseBound = std::chrono::seconds(60);
constexpr int kUnmappedPort = 4321;

using pellixtest::SilentServer;

struct Login {
  explicit Login(const SilentServer& server) {
    EXPECT_EQ(0, Pellix_Init(0, "127.0.0.1", server.port(), "pw", "user", &handle, 0));
  }
  void* handle = nullptr;
};

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// Pellix_GetDeviceInfo waits for a server that never answers: another
// thread's query answers meanwhile, and Pellix_UnInit on a third frees the
// login only after the device information call has left the library. The
// call ends with a LAN broadcast, so the test has a network of its own.
TEST(PellixDllRelease, ReleaseWaitsForTheDeviceInformationCallAndCallsRunAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace";
  ASSERT_TRUE(pellixtest::enterOwnNetworkNamespace());
  pellixtest::ZrlLogFile log;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t roundStart = log.text().size();
    SilentServer server;  // a fresh one: no query of an earlier round
    ASSERT_NE(0, server.port());
    Login login(server);
    ASSERT_NE(nullptr, login.handle);
    std::atomic<bool> infoReturned{false};
    int infoResult = -1;
    std::thread asking([&] {
      char buffer[256];
      infoResult = Pellix_GetDeviceInfo(0, login.handle, "pid@dev1", sizeof buffer, buffer);
      infoReturned = true;
    });
    ASSERT_TRUE(server.waitForQuery("/online/p2psrv/pid@dev1")) << "the query never left";

    // Not serialised behind the waiting call.
    EXPECT_EQ(19, Pellix_QueryChannelStatus(0, login.handle, kUnmappedPort));
    EXPECT_FALSE(infoReturned.load()) << "the query answered only after the device information call";

    const Clock::time_point start = Clock::now();
    EXPECT_EQ(0, Pellix_UnInit(0, login.handle));
    EXPECT_LT(msSince(start), std::chrono::duration_cast<std::chrono::milliseconds>(kReleaseBound).count());
    // The call's last line inside the library is written by the time the
    // release returns. (The asking thread's flag is set after the call has
    // left the library, which no release can wait for: a busy machine may
    // run that store later.)
    const std::string atReturn = log.text().substr(roundStart);
    EXPECT_NE(std::string::npos, atReturn.find("device info from device timeout"))
        << "the release did not wait for the call in progress\n" << atReturn;
    asking.join();
    EXPECT_TRUE(infoReturned.load());
    EXPECT_EQ(1, infoResult);
    EXPECT_EQ(4, Pellix_QueryChannelStatus(0, login.handle, kUnmappedPort));
    EXPECT_EQ(0, Pellix_UnInit(0, login.handle)) << "a second release does nothing";
  }
}

// Three threads loop on Pellix_QueryChannelStatus and one on
// Pellix_Connect/Pellix_Disconnect while the main thread releases the login,
// several rounds: every answer is the call's own or its null-handle code,
// every thread returns, and once the release returned only the null-handle
// code comes back.
TEST(PellixDllRelease, ReleaseWhileThreadsLoopOnQueriesAndConnect) {
  pellixtest::ZrlLogFile log;
  SilentServer server;
  ASSERT_NE(0, server.port());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Login login(server);
    ASSERT_NE(nullptr, login.handle);
    std::atomic<bool> released{false};
    std::atomic<int> started{0};
    std::atomic<int> unexpected{0};
    std::atomic<int> notNullAfterRelease{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
      callers.emplace_back([&] {
        bool counted = false;
        for (;;) {
          const bool after = released.load();
          const int state = Pellix_QueryChannelStatus(0, login.handle, kUnmappedPort);
          if (state != 19 && state != 4) ++unexpected;
          if (after) {
            if (state != 4) ++notNullAfterRelease;
            return;
          }
          if (!counted) ++started, counted = true;
        }
      });
    }
    callers.emplace_back([&] {
      bool counted = false;
      for (;;) {
        const bool after = released.load();
        int port = 0;
        const int mapped = Pellix_Connect(0, login.handle, "pid@dev1", 80, &port, "admin", "pw", "", "6.7.15|1.1.0");
        if (mapped != 0 && mapped != 17) ++unexpected;
        if (mapped == 0) Pellix_Disconnect(0, login.handle, nullptr, nullptr, port);
        if (after) {
          if (mapped != 17) ++notNullAfterRelease;
          return;
        }
        if (!counted) ++started, counted = true;
      }
    });
    const Clock::time_point wait = Clock::now();
    while (started.load() < 4 && msSince(wait) < pellixtest::kQuietLimitMs) std::this_thread::yield();
    ASSERT_EQ(4, started.load()) << "callers never got going";

    const Clock::time_point start = Clock::now();
    EXPECT_EQ(0, Pellix_UnInit(0, login.handle));
    EXPECT_LT(msSince(start), std::chrono::duration_cast<std::chrono::milliseconds>(kReleaseBound).count());
    released = true;
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(0, unexpected.load());
    EXPECT_EQ(0, notNullAfterRelease.load());
  }
}
