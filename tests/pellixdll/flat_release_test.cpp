// The flat layer's release from inside a call on the same handle (a log
// printer that ends the login from a line the call logs, on the caller's
// thread): the release returns at once instead of waiting for itself, the
// call goes on with its login, and the call's end frees it (ASan sees any
// early free, LSan a login never freed).
#include <gtest/gtest.h>

#include <atomic>

#include "Infra3/LogOutput.h"
#include "Infra3/PrintLog.h"
#include "Proxy/ProxyClientCWrap.h"
#include "SilentServer.h"

using namespace Vornex;

namespace {

std::atomic<void*> gLogin{nullptr};
std::atomic<bool> gReleasedInsideTheCall{false};

// Ends the login from the first line this thread logs while it is armed.
void releaseFromLine(const char*) {
  void* login = gLogin.exchange(nullptr);
  if (login == nullptr) return;
  Tou::RyProxyClientRelease(login);
  gReleasedInsideTheCall = true;
}

}  // namespace

TEST(FlatLayerRelease, ReleaseFromALineInsideACallLeavesTheFreeToTheCall) {
  Infra::setLogLevel(6);  // every line reaches the hook
  pellixtest::SilentServer server;
  ASSERT_NE(0, server.port());
  void* login = Tou::RyProxyClientInitImp("127.0.0.1", server.port(), "pw", "HalvexDesk", "user", "", 0);
  ASSERT_NE(nullptr, login);

  static const Infra::LogLineDelegate hook = Infra::LogLineDelegate::fromFunction(&releaseFromLine);
  gLogin = login;
  Infra::setThreadLogHook(&hook);
  int state = -1;
  // The device query logs its request on this thread, then waits 3 s for
  // a server that never answers.
  const int result = Tou::RyProxyClientServerState(login, "pid@dev1", &state);
  Infra::setThreadLogHook(nullptr);
  EXPECT_TRUE(gReleasedInsideTheCall.load()) << "no line of the call reached the hook";
  EXPECT_EQ(0, result) << "the call lost its login";
  EXPECT_NE(-1, state);
  EXPECT_EQ(-1, Tou::RyProxyClientState(login, &state)) << "a released login took a new call";
  Tou::RyProxyClientRelease(login);  // released already: nothing happens
}
