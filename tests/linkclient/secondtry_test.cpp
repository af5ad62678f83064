// The kind-1 wrapper: its link client is driven by "link through client
// thread" (the test never calls heartbeat) and leaves the thread's list once
// its P2P kind has reported; destroying the wrapper earlier takes it out too.
// The P2P kind offers the host's addresses, so this runs in a namespace of
// its own (one veth address, the simulated server on its loopback).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "../infra/progress.h"
#include "Client/LinkThroughSingleThread.h"
#include "ClientFixture.h"
#include "NetnsHelper.h"
#include "P2PSDK/RequestNumber.h"
#include "Proxy/LinkThroughClient.h"
#include "SimServer.h"

using namespace linkclienttest;

namespace {

bool threadNamed(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  bool found = false;
  while (dirent* entry = ::readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    if (std::getline(comm, text) && text == name) found = true;
  }
  ::closedir(tasks);
  return found;
}

bool waitUntil(const std::function<bool()>& done, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (done()) return true;
    ::usleep(10000);
  }
  return done();
}

class SecondTryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nettest::Netns::available()) GTEST_SKIP() << "needs root and ip netns";
    ns.reset(new nettest::Netns);
    ASSERT_TRUE(ns->ok() && ns->exec("ip link add v0 type veth peer name v1") &&
                ns->exec("ip addr add 192.168.1.2/24 dev v0") && ns->exec("ip link set v0 up") &&
                ns->exec("ip link set v1 up"));
  }

  // Runs fn inside the namespace with a server carrying the rule and a fresh
  // kind-1 wrapper towards it.
  void withSecondTry(const std::string& rule,
                     const std::function<void(sim::SimServer&, std::unique_ptr<CLinkThroughClient>&)>& fn) {
    ASSERT_TRUE(ns->runInside([&] {
      sim::SimServer server;
      std::string error;
      ASSERT_TRUE(server.start(sim::SimConfig(), error)) << error;
      ASSERT_TRUE(server.addRule(rule, error)) << error;
      LinkRetryParam retry;
      retry.serverInfo.svrAddr = "127.0.0.1";
      retry.serverInfo.svrPort = server.port();
      retry.serverInfo.username = "admin";
      retry.serverInfo.svrPassword = "admin";
      retry.serverInfo.clienType = "test";
      retry.p2pClient.reset(new CProxyP2PClient(1));
      retry.p2pClient->start(retry.serverInfo);
      retry.startTimeMs = linkNowMs();
      retry.kind = 1;
      retry.peer = testPeer();
      retry.startTimeText = "2026-12-14 15:00:02";
      std::unique_ptr<CLinkThroughClient> wrapper(new CLinkThroughClient(retry));
      fn(server, wrapper);
    }));
  }

  std::unique_ptr<nettest::Netns> ns;
};

TEST_F(SecondTryTest, DrivenByTheLinkThreadAndRemovedOnceFinished) {
  withSecondTry("p2p-channel:status:404", [](sim::SimServer& server,
                                              std::unique_ptr<CLinkThroughClient>& wrapper) {
    CLinkThroughSingleThread* thread = CLinkThroughSingleThread::instance();
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(wrapper->getKind(), 1);
    const CLinkThroughClientImpl* impl = wrapper->getImpl().get();
    // The first 15 characters; the thread names itself once it runs.
    EXPECT_TRUE(
        waitUntil([] { return threadNamed("link through cl"); }, testsupport::kNoProgressMs));
    EXPECT_TRUE(waitUntil([&] { return !thread->holdsForTest(impl); }, testsupport::kNoProgressMs));
    EXPECT_TRUE(server.waitForRecords(1, 100));
    LinkThroughResultSet set = wrapper->getResult();
    EXPECT_EQ(set.states[linkThroughP2P], linkKindFailed);
    EXPECT_EQ(set.results[linkThroughP2P].error, linkErrDeviceOffline);
    EXPECT_EQ(set.results[linkThroughP2P].startTimeText, "2026-12-14 15:00:02");
    EXPECT_EQ(set.states[linkThroughRelay], linkKindIdle);
    EXPECT_EQ(set.states[linkThroughTcpRelay], linkKindIdle);
    EXPECT_EQ(set.policyReceived, 1);  // the failure's fallback policy
    wrapper.reset();  // its client is gone from the list already: nothing happens
  });
}

TEST_F(SecondTryTest, DestroyingTheWrapperRemovesItsClient) {
  withSecondTry("p2p-channel:silent", [](sim::SimServer& server,
                                          std::unique_ptr<CLinkThroughClient>& wrapper) {
    CLinkThroughSingleThread* thread = CLinkThroughSingleThread::instance();
    const CLinkThroughClientImpl* impl = wrapper->getImpl().get();
    // Driven by the thread: the request went out.
    EXPECT_TRUE(server.waitForRecords(1, testsupport::kNoProgressMs));
    EXPECT_TRUE(thread->holdsForTest(impl));
    EXPECT_EQ(wrapper->getResult().states[linkThroughP2P], linkKindRunning);
    wrapper.reset();
    EXPECT_FALSE(thread->holdsForTest(impl));
  });
}

}  // namespace
