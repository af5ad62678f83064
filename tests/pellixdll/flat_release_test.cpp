// Releases made where a release cannot wait, through the flat layer:
// - from a log line of a call on the same login, on the caller's thread (a
//   thread log hook): the release returns at once, the call goes on with its
//   login, and the call's end frees it;
// - crosswise: two threads, each inside a call on its own login, each
//   releasing the other's login from a line of its call: neither waits for
//   the other, and each call's end frees the login it holds;
// - on the login's own event-driver thread while no free thread can start:
//   the login is not freed there (its destructor would stop the thread it
//   runs on) but by the next free made off the library's threads.
// ASan sees any early free, LSan a login never freed.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Infra3/LogOutput.h"
#include "Infra3/PrintLog.h"
#include "Proxy/LiveClientHandles.h"
#include "Proxy/ProxyClientCWrap.h"
#include "SilentServer.h"
#include "platform/thread.h"

using namespace Vornex;

namespace {

// No step of a case for this long means it is stuck.
constexpr auto kStallLimit = std::chrono::seconds(20);

void* login(const pellixtest::SilentServer& server) {
  return Tou::RyProxyClientInitImp("127.0.0.1", server.port(), "pw", "HalvexDesk", "user", "", 0);
}

// A thread stuck inside the library cannot be joined: the case ends the
// process instead of hanging in the destructors.
[[noreturn]] void abandonStuckThreads(const std::string& why) {
  std::fprintf(stderr, "stuck: %s\n", why.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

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
  void* handle = login(server);
  ASSERT_NE(nullptr, handle);

  static const Infra::LogLineDelegate hook = Infra::LogLineDelegate::fromFunction(&releaseFromLine);
  gLogin = handle;
  Infra::setThreadLogHook(&hook);
  int state = -1;
  // The device query logs its request on this thread, then waits 3 s for
  // a server that never answers.
  const int result = Tou::RyProxyClientServerState(handle, "pid@dev1", &state);
  Infra::setThreadLogHook(nullptr);
  EXPECT_TRUE(gReleasedInsideTheCall.load()) << "no line of the call reached the hook";
  EXPECT_EQ(0, result) << "the call lost its login";
  EXPECT_NE(-1, state);
  EXPECT_EQ(-1, Tou::RyProxyClientState(handle, &state)) << "a released login took a new call";
  Tou::RyProxyClientRelease(handle);  // released already: nothing happens
}

namespace {

// Two callers, each inside a call on its own login, meet at their first
// line and release each other's login from there.
struct Crosswise {
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;    // callers that reached their first line
  int returned = 0;  // releases that came back
  int steps() const { return inside + returned; }

  void releaseOnceBothAreInside(void* other) {
    std::unique_lock<std::mutex> guard(lock);
    ++inside;
    changed.notify_all();
    changed.wait_for(guard, kStallLimit, [&] { return inside == 2; });
    guard.unlock();
    Tou::RyProxyClientRelease(other);
    guard.lock();
    ++returned;
    changed.notify_all();
  }
};

Crosswise* gCrosswise = nullptr;
thread_local void* t_releaseOnLine = nullptr;

void releaseTheOther(const char*) {
  void* other = t_releaseOnLine;
  if (other == nullptr) return;
  t_releaseOnLine = nullptr;
  gCrosswise->releaseOnceBothAreInside(other);
}

}  // namespace

TEST(FlatLayerRelease, CrosswiseReleasesFromInsideCallsNeitherWait) {
  Infra::setLogLevel(6);
  pellixtest::SilentServer server;
  ASSERT_NE(0, server.port());
  void* handles[2] = {login(server), login(server)};
  ASSERT_NE(nullptr, handles[0]);
  ASSERT_NE(nullptr, handles[1]);

  Crosswise crosswise;
  gCrosswise = &crosswise;
  static const Infra::LogLineDelegate hook = Infra::LogLineDelegate::fromFunction(&releaseTheOther);
  int results[2] = {-2, -2};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&, i] {
      t_releaseOnLine = handles[1 - i];
      Infra::setThreadLogHook(&hook);
      int state = -1;
      results[i] = Tou::RyProxyClientServerState(handles[i], "pid@dev1", &state);
      Infra::setThreadLogHook(nullptr);
    });

  {
    std::unique_lock<std::mutex> guard(crosswise.lock);
    while (crosswise.returned < 2) {
      const int before = crosswise.steps();
      if (!crosswise.changed.wait_for(guard, kStallLimit, [&] { return crosswise.steps() != before; }))
        abandonStuckThreads("callers inside " + std::to_string(crosswise.inside) + ", releases returned " +
                            std::to_string(crosswise.returned));
    }
  }
  for (std::thread& caller : callers) caller.join();  // each call ends by its own 3 s time-out
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(0, results[i]) << "call " << i << " lost its login";
    int state = -1;
    EXPECT_EQ(-1, Tou::RyProxyClientState(handles[i], &state)) << "login " << i << " still takes calls";
  }
}

namespace {

bool refuseToStart(vxplat::ThreadHandle&, vxplat::ThreadEntry, void*, int, const char*) {
  errno = EAGAIN;
  return false;
}

bool onDriverThread() { return vxplat::currentThreadName() == "Proxy Event Dri"; }

// Releases the armed login from a line of its event driver; notes the
// threads that destroyed a login.
struct DriverRelease {
  std::mutex lock;
  std::condition_variable changed;
  bool releasing = false;
  bool released = false;
  std::vector<std::string> destroyedOn;
};

DriverRelease* gDriverRelease = nullptr;

void releaseOnDriverLine(const char* line) {
  if (std::strstr(line, "~CProxyClientImpl") != nullptr) {
    std::lock_guard<std::mutex> guard(gDriverRelease->lock);
    gDriverRelease->destroyedOn.push_back(vxplat::currentThreadName());
    return;
  }
  if (!onDriverThread()) return;
  void* login = gLogin.exchange(nullptr);
  if (login == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(gDriverRelease->lock);
    gDriverRelease->releasing = true;
    gDriverRelease->changed.notify_all();
  }
  Tou::RyProxyClientRelease(login);
  std::lock_guard<std::mutex> guard(gDriverRelease->lock);
  gDriverRelease->released = true;
  gDriverRelease->changed.notify_all();
}

}  // namespace

TEST(FlatLayerRelease, ReleaseOnTheDriverThreadWithoutAFreeThreadNeverFreesThere) {
  Infra::setLogLevel(6);
  pellixtest::SilentServer server;
  ASSERT_NE(0, server.port());
  void* handle = login(server);
  ASSERT_NE(nullptr, handle);
  int port = 0;
  // The link to the device is driven (and logs) on the login's driver.
  ASSERT_EQ(0, Tou::RyProxyClientAddPortEx(handle, "pid@dev1", 80, &port, "u", "p", "", "", 0));

  DriverRelease driverRelease;
  gDriverRelease = &driverRelease;
  Tou::setFreeThreadStarterForTest(&refuseToStart);
  gLogin = handle;
  Infra::setLogPrinter(Infra::LogLineDelegate::fromFunction(&releaseOnDriverLine));
  {
    std::unique_lock<std::mutex> guard(driverRelease.lock);
    if (!driverRelease.changed.wait_for(guard, kStallLimit, [&] { return driverRelease.releasing; }))
      abandonStuckThreads("no line from the driver thread");
    if (!driverRelease.changed.wait_for(guard, kStallLimit, [&] { return driverRelease.released; }))
      abandonStuckThreads("the release on the driver thread never returned");
  }
  Tou::setFreeThreadStarterForTest(nullptr);
  int state = -1;
  EXPECT_EQ(-1, Tou::RyProxyClientState(handle, &state)) << "a released login took a new call";

  // The next free made on this thread takes the one left behind too.
  void* next = login(server);
  ASSERT_NE(nullptr, next);
  Tou::RyProxyClientRelease(next);
  Infra::setLogPrinter(Infra::LogLineDelegate());
  std::lock_guard<std::mutex> guard(driverRelease.lock);
  EXPECT_EQ(std::vector<std::string>(2, vxplat::currentThreadName()), driverRelease.destroyedOn)
      << "both logins are destroyed on the test's thread, none on a driver";
}
