// One login used from four threads at once while its driver ticks and a
// tunnel carries a connection; then the login ends with local connections
// still open, which it closes. Run under ./dev.sh tsan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "PlatformLab.h"
#include "TcpClient.h"

using namespace pellixtest;

TEST_F(PlatformLab, FourThreadsMapQueryAndReleaseWhileTrafficFlows) {
  // The status queries' budgets run on time paced by the server: four
  // threads' queries and their resends queue at its one thread.
  paceExchangesByServer();
  ASSERT_TRUE(startDeviceOnLinkClock()) << deviceLog();
  ASSERT_NE(nullptr, login());
  int tunnelPort = 0;
  ASSERT_EQ(0, connect(&tunnelPort));
  ASSERT_EQ(0, waitTunnelUp(tunnelPort)) << "clock step " << punchClock_.step() << "\n" << deviceLog();

  std::atomic<bool> stop{false};
  const int traffic = connectLocal(tunnelPort);
  ASSERT_GE(traffic, 0);
  std::thread writer([&] {
    const char chunk[1024] = {0x5a};
    while (!stop.load()) {
      if (::send(traffic, chunk, sizeof chunk, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        int port = 0;
        if (connect(&port) != 0) {
          ++failures;
          continue;
        }
        const int state = Pellix_QueryChannelStatus(0, handle_, port);
        if (state != 11 && state != 0) ++failures;
        if (Pellix_QueryChannelStatus(0, handle_, tunnelPort) != 0) ++failures;
        if (t % 2 == 0 && Pellix_DeviceStatus(0, handle_, kDevice) != 0) ++failures;
        if (t % 2 == 1 && Pellix_QueryServerStatus(0, handle_) != 0) ++failures;
        if (Pellix_Disconnect(0, handle_, nullptr, nullptr, port) != 0) ++failures;
      }
    });
  }
  for (std::thread& c : callers) c.join();
  stop = true;
  writer.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, Pellix_QueryChannelStatus(0, handle_, tunnelPort));

  // The login ends with local connections open: each is closed.
  const int waiting = connectLocal(tunnelPort);
  ASSERT_GE(waiting, 0);
  EXPECT_EQ(0, Pellix_UnInit(0, handle_));
  handle_ = nullptr;
  EXPECT_TRUE(closedByPeer(traffic, 2000));
  EXPECT_TRUE(closedByPeer(waiting, 2000));
  ::close(traffic);
  ::close(waiting);
}
