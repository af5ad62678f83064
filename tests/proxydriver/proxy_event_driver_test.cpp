// The proxy event driver: its reactor's handlers and its tick on the driver
// thread, the list of link clients it drives (real kind-0 wrappers: one whose
// kinds are all off finishes at once; a local-only one inside a namespace of
// the test's own runs until the link clock passes its budget), and stop from
// another thread, twice, and from the driver's own tick.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <memory>

#include "Client/LinkThroughClientImpl.h"
#include "Infra3/Time.h"
#include "Net/LinkClock.h"
#include "NetnsHelper.h"
#include "Proxy/LinkThroughClient.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/ProxyEventDriver.h"
#include "eventually.h"

using namespace Vornex::Tou;
using Vornex::Infra::CThread;
using Vornex::Memory::SharedPtr;
using testsupport::eventually;
using testsupport::settle;

namespace {

// The owner's side of the driver: counts ticks and notes their thread; may
// stop the driver from inside a tick.
struct Owner {
  void onTick() {
    tickThread = CThread::currentThreadId();
    ++ticks;
    if (stopFromTick && driver.load()) {
      driver.load()->stop();
      stopReturnedInTick = true;
      stopFromTick = false;
    }
  }
  DriverTick tick() { return DriverTick::fromMember<&Owner::onTick>(this); }

  std::atomic<int> ticks{0};
  std::atomic<int> tickThread{-1};
  std::atomic<bool> stopFromTick{false};
  std::atomic<bool> stopReturnedInTick{false};
  std::atomic<CProxyEventDriver*> driver{nullptr};
};

// A listening TCP socket on 127.0.0.1 whose reactor handler accepts.
struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 4);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() {
    if (accepted >= 0) close(accepted);
    close(fd);
  }
  bool onAccept(int ready) {
    acceptThread = CThread::currentThreadId();
    accepted = accept(ready, nullptr, nullptr);
    return true;
  }
  FdHandler handler() { return FdHandler::fromMember<&Listener::onAccept>(this); }

  int fd = -1;
  int port = 0;
  std::atomic<int> accepted{-1};
  std::atomic<int> acceptThread{-1};
};

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

typedef CProxyEventDriver::LinkClientPtr LinkClientPtr;

// A kind-0 wrapper with the given options on (every kind off by default).
LinkClientPtr linkClient(std::vector<std::pair<int, int>> options) {
  for (int kind : {configP2pEnable, configRelayEnable, configLocalEnable, configTcpRelayEnable})
    options.insert(options.begin(), {kind, 0});
  LinkThroughParam param;
  param.config = SharedPtr<CProxyClientConfig>(new CProxyClientConfig(options));
  param.peer.deviceKey = "CAM0001";
  return LinkClientPtr(new CLinkThroughClient(param));
}

// The link clock, moved forward by the test.
std::atomic<uint64_t> clockOffsetMs{0};
uint64_t shiftedClock() { return Vornex::Infra::monotonicMilliseconds() + clockOffsetMs.load(); }

}  // namespace

TEST(ProxyEventDriver, ReactorHandlersAndTickRunOnTheDriverThread) {
  Owner owner;
  CProxyEventDriver driver(owner.tick());
  SharedPtr<IReactorImp> reactor = driver.getReactor();
  ASSERT_TRUE(reactor);
  EXPECT_EQ(reactor.get(), driver.getReactor().get());  // one reactor per driver

  Listener listener;
  ASSERT_EQ(0, reactor->registFd(listener.fd, listener.handler()));
  int client = connectTo(listener.port);
  EXPECT_TRUE(eventually([&] { return listener.accepted.load() >= 0; }));
  EXPECT_EQ(driver.threadId(), listener.acceptThread.load());
  EXPECT_TRUE(eventually([&] { return owner.ticks.load() > 0; }));
  EXPECT_EQ(driver.threadId(), owner.tickThread.load());
  reactor->unregistFd(listener.fd);
  close(client);
}

TEST(ProxyEventDriver, FinishedClientIsDroppedAndNoLongerHeld) {
  Owner owner;
  CProxyEventDriver driver(owner.tick());
  LinkClientPtr finished = linkClient({});  // every kind off: heartbeat false at once
  driver.addLinkClient(finished);
  // Off the list, and the thread's copy let go of it too: the test's
  // reference is the only one left although it still holds the client.
  EXPECT_TRUE(eventually([&] { return finished.use_count() == 1; }));
  EXPECT_EQ(0u, driver.linkClientCount());
}

TEST(ProxyEventDriver, RemovalTakesTheFirstEntryOfTheSameClientOnly) {
  Owner owner;
  CProxyEventDriver driver(owner.tick());
  driver.stop();  // the list stays as the test makes it
  LinkClientPtr a = linkClient({}), b = linkClient({}), absent = linkClient({});
  driver.addLinkClient(a);
  driver.addLinkClient(b);
  driver.addLinkClient(a);
  driver.removeLinkClient(absent);
  EXPECT_EQ(3u, driver.linkClientCount());
  EXPECT_EQ(3, a.use_count());
  driver.removeLinkClient(a);
  EXPECT_EQ(2u, driver.linkClientCount());
  EXPECT_EQ(2, a.use_count());
  driver.removeLinkClient(b);
  driver.removeLinkClient(b);
  EXPECT_EQ(1u, driver.linkClientCount());
  EXPECT_EQ(1, b.use_count());
}

// A local-only link client broadcasts; it runs in a namespace of its own, so
// nothing leaves the test. It is driven (kept) while its kind runs and
// dropped once the link clock passes the link budget and the kind fails.
TEST(ProxyEventDriver, RunningClientStaysUntilItsKindEnds) {
  if (!nettest::Netns::available()) GTEST_SKIP() << "needs root and ip netns";
  nettest::Netns ns;
  ASSERT_TRUE(ns.ok());
  clockOffsetMs = 0;
  setLinkClock(&shiftedClock);
  LinkClientPtr running;
  ASSERT_TRUE(ns.runInside([&] { running = linkClient({{configLocalEnable, 1}}); }));
  ASSERT_TRUE(running);
  {
    Owner owner;
    CProxyEventDriver driver(owner.tick());
    driver.addLinkClient(running);
    int ticks = owner.ticks.load();
    EXPECT_TRUE(eventually([&] { return owner.ticks.load() > ticks + 5; }));
    EXPECT_EQ(1u, driver.linkClientCount());
    EXPECT_EQ(linkKindRunning, running->getResult().states[linkThroughLocal]);

    clockOffsetMs = linkTimeoutMs.load() + 1000;
    EXPECT_TRUE(eventually([&] { return running.use_count() == 1; }));
    EXPECT_EQ(0u, driver.linkClientCount());
    LinkThroughResultSet set = running->getResult();
    EXPECT_EQ(linkKindFailed, set.states[linkThroughLocal]);
    EXPECT_EQ(linkErrLocalNoAnswer, set.results[linkThroughLocal].error);
  }
  setLinkClock(nullptr);
  ASSERT_TRUE(ns.runInside([&] { running.reset(); }));
}

TEST(ProxyEventDriver, StopEndsEveryPassAndASecondStopReturns) {
  Owner owner;
  CProxyEventDriver driver(owner.tick());
  EXPECT_TRUE(eventually([&] { return owner.ticks.load() > 0; }));
  driver.stop();
  EXPECT_TRUE(driver.isStopped());
  int ticks = owner.ticks.load();
  settle();
  EXPECT_EQ(ticks, owner.ticks.load());
  driver.stop();  // already finished: returns at once
  EXPECT_TRUE(driver.isStopped());
}

TEST(ProxyEventDriver, StopFromItsOwnTickReturnsAndEndsTheLoop) {
  Owner owner;
  std::unique_ptr<CProxyEventDriver> driver(new CProxyEventDriver(owner.tick()));
  owner.driver = driver.get();
  owner.stopFromTick = true;
  EXPECT_TRUE(eventually([&] { return owner.stopReturnedInTick.load(); }));
  EXPECT_TRUE(eventually([&] { return driver->isStopped(); }));
  int ticks = owner.ticks.load();
  settle();
  EXPECT_EQ(ticks, owner.ticks.load());
  driver->stop();  // from here too: returns
  driver.reset();
}

TEST(ProxyEventDriver, DestroyingARunningDriverStopsItFirst) {
  Owner owner;
  LinkClientPtr finished = linkClient({});
  {
    CProxyEventDriver driver(owner.tick());
    driver.getReactor();
    driver.addLinkClient(finished);
    EXPECT_TRUE(eventually([&] { return owner.ticks.load() > 2; }));
  }
  int ticks = owner.ticks.load();
  settle();
  EXPECT_EQ(ticks, owner.ticks.load());
  EXPECT_EQ(1, finished.use_count());
}

// The wait after a pass is what is left of the period since the pass began,
// never more: a pass that took the period or longer is followed by the next
// at once, so the tick's timers never wait past their period. The pass's
// time comes from a fake clock that the tick moves on.
// The wait is what is left of the period; a pass looks at the reactor
// itself only when no wait on the reactor came just before it.
TEST(ProxyEventDriver, WaitAfterAPassIsWhatIsLeftOfThePeriod) {
  struct Case {
    int64_t passTakesMs;  // negative: the clock goes back
    int expectedWaitMs;
  };
  const Case cases[] = {{0, CProxyEventDriver::kPassMs},
                        {4, CProxyEventDriver::kPassMs - 4},
                        {CProxyEventDriver::kPassMs, 0},
                        {25, 0},
                        {-50, CProxyEventDriver::kPassMs}};
  struct FakeTime {
    uint64_t now() { return ms.load(); }
    void onTick() { ms.fetch_add(static_cast<uint64_t>(step.load())); }
    std::atomic<uint64_t> ms{1000000};
    std::atomic<int64_t> step{0};
  } time;
  CProxyEventDriver driver(DriverTick::fromMember<&FakeTime::onTick>(&time),
                           DriverClock::fromMember<&FakeTime::now>(&time));
  ASSERT_TRUE(driver.getReactor());
  for (const Case& c : cases) {
    time.step = c.passTakesMs;
    ASSERT_TRUE(eventually([&] { return driver.passes() >= 2 && driver.lastWaitMs() == c.expectedWaitMs; }))
        << "a pass of " << c.passTakesMs << " ms";
    const uint64_t from = driver.passes();
    const uint64_t polls = driver.reactorPolls();
    ASSERT_TRUE(eventually([&] { return driver.passes() >= from + 3; })) << c.passTakesMs;
    EXPECT_EQ(c.expectedWaitMs, driver.lastWaitMs()) << "a pass of " << c.passTakesMs << " ms";
    const uint64_t looked = driver.reactorPolls() - polls;
    const uint64_t passed = driver.passes() - from;
    if (c.expectedWaitMs > 0)
      EXPECT_LE(looked, 1u) << "passes after a wait on the reactor look again";
    else
      EXPECT_GE(looked + 1, passed) << "passes without a wait must look themselves";
  }
  driver.stop();
}

namespace {

// An owner that tells the driver how long its tick has nothing to do.
struct RestingOwner : Owner {
  int onIdle() { return idleMs.load(); }
  DriverIdle idle() { return DriverIdle::fromMember<&RestingOwner::onIdle>(this); }
  std::atomic<int> idleMs{60000};
};

// Passes over a quiet span of 300 ms (sleeps with nothing to wait for: the
// driver must not be able to pass often in it).
uint64_t passesOverAQuietSpan(const CProxyEventDriver& driver) {
  const uint64_t from = driver.passes();
  for (int i = 0; i < 6; ++i) settle();
  return driver.passes() - from;
}

// Wakes the driver while it rests until a rest ends early; the wake given
// between two rests is taken by the next one, which then ends at once too.
bool wakeEndsARest(CProxyEventDriver& driver, const std::function<void()>& wake) {
  const uint64_t cut = driver.restsCutShort();
  return eventually([&] {
    if (driver.resting()) wake();
    return driver.restsCutShort() > cut;
  });
}

}  // namespace

// While the owner's tick has nothing due the driver rests (at most the cap,
// so a missed wake-up costs at most that) instead of passing each period; a
// wake, from the driver or from a waker that outlives it, ends a rest; an
// owner with work within the period keeps the 10 ms pace.
TEST(ProxyEventDriver, RestsWhileTheOwnerHasNothingDueAndAWakeEndsTheRest) {
  RestingOwner owner;
  std::function<void()> waker;
  {
    CProxyEventDriver driver(owner.tick(), DriverClock(), owner.idle());
    waker = driver.waker();  // makes the reactor the rest waits on
    ASSERT_TRUE(eventually([&] { return driver.rests() >= 1; }));
    EXPECT_EQ(CProxyEventDriver::kMaxRestMs, driver.lastWaitMs());
    EXPECT_LE(passesOverAQuietSpan(driver), 1u) << "passes while the owner has nothing due";

    uint64_t passes = driver.passes();
    EXPECT_TRUE(wakeEndsARest(driver, [&] { driver.wake(); })) << "wake() did not end a rest";
    EXPECT_TRUE(eventually([&] { return driver.passes() > passes; }));
    passes = driver.passes();
    EXPECT_TRUE(wakeEndsARest(driver, waker)) << "the waker did not end a rest";
    EXPECT_TRUE(eventually([&] { return driver.passes() > passes; }));

    // Work within the period: the owner's answer is heeded after the rest
    // the wake ends.
    owner.idleMs = CProxyEventDriver::kPassMs;
    EXPECT_TRUE(eventually([&] {
      if (driver.resting()) waker();
      return !driver.resting() && driver.lastWaitMs() <= CProxyEventDriver::kPassMs;
    }));
    passes = driver.passes();
    EXPECT_TRUE(eventually([&] { return driver.passes() >= passes + 10; }));
    EXPECT_LE(driver.lastWaitMs(), CProxyEventDriver::kPassMs);
    const uint64_t rests = driver.rests();
    EXPECT_TRUE(eventually([&] { return driver.passes() >= passes + 20; }));
    EXPECT_EQ(rests, driver.rests());
  }
  waker();  // the driver is gone: nothing to wake, nothing freed under it
}

// Wake-ups as fast as another thread can give them: passes still start at
// least a period apart, as with the fixed pace (without the wait for the
// rest of the period a pass follows every wake-up: thousands in the span).
TEST(ProxyEventDriver, WakeUpsNeverMakePassesCloserThanThePeriod) {
  RestingOwner owner;
  CProxyEventDriver driver(owner.tick(), DriverClock(), owner.idle());
  driver.waker();
  ASSERT_TRUE(eventually([&] { return driver.rests() >= 1; }));
  std::atomic<bool> waking{true};
  std::thread waker([&] {
    while (waking.load()) driver.wake();
  });
  const uint64_t passes = driver.passes();
  const uint64_t began = Vornex::Infra::monotonicMilliseconds();
  for (int i = 0; i < 6; ++i) settle();
  const uint64_t spanMs = Vornex::Infra::monotonicMilliseconds() - began;
  const uint64_t made = driver.passes() - passes;
  waking = false;
  waker.join();
  EXPECT_LE(made, spanMs / CProxyEventDriver::kPassMs + 2) << "over " << spanMs << " ms";
  EXPECT_GE(driver.restsCutShort(), 1u);
  driver.stop();
}
