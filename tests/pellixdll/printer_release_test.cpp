// A caller's log printer, attached with nolt_attach_print, that ends the
// login from a log line: the printer runs on whichever thread logs (here
// the login's own event driver, whose thread the login's destructor stops),
// so Pellix_UnInit must neither wait for itself nor free the login under a
// call. Over a nolt tunnel (simdevice answers transport 1), so the
// transport logs; the caller's own calls go on meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "PlatformLab.h"
#include "TcpClient.h"
#include "nolt/nolt.h"

using namespace pellixtest;

namespace {

std::atomic<void*> gLogin{nullptr};
std::atomic<bool> gReleased{false};
std::atomic<int> gLines{0};

// Ends the login from the first line after it is armed (gLogin set).
void releasingPrinter(int, const char*, const char*, const char*, int, const char*, const char*, ...) {
  ++gLines;
  void* login = gLogin.exchange(nullptr);
  if (login == nullptr) return;
  Pellix_UnInit(0, login);
  gReleased = true;
}

struct AttachedPrinter {
  AttachedPrinter() { nolt_attach_print(&releasingPrinter); }
  ~AttachedPrinter() { nolt_attach_print(nullptr); }
};

}  // namespace

TEST_F(PlatformLab, PrinterThatEndsTheLoginFromALogLine) {
  ASSERT_TRUE(startDeviceOnLinkClock({"--trans-type", "1"})) << deviceLog();
  ASSERT_NE(nullptr, login());
  int port = 0;
  ASSERT_EQ(0, connect(&port));
  ASSERT_EQ(0, waitTunnelUp(port)) << "clock step " << punchClock_.step() << "\n" << deviceLog();
  const int local = connectLocal(port);
  ASSERT_GE(local, 0);

  AttachedPrinter printer;
  gReleased = false;
  gLogin = handle_;
  // Calls and traffic go on until a line somewhere ends the login (bounded:
  // the transport logs as soon as bytes move).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!gReleased.load() && std::chrono::steady_clock::now() < giveUp) {
    const int state = Pellix_QueryChannelStatus(0, handle_, port);
    EXPECT_TRUE(state == 0 || state == 4) << state;
    const char chunk[512] = {0x33};
    ::send(local, chunk, sizeof chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ASSERT_TRUE(gReleased.load()) << gLines.load() << " transport lines, none ended the login";
  EXPECT_EQ(4, Pellix_QueryChannelStatus(0, handle_, port));
  // The login is freed once no call holds it: its local connections close.
  EXPECT_TRUE(closedByPeer(local, 20000));
  ::close(local);
  handle_ = nullptr;
}
