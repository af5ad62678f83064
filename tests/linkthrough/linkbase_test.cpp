// The link base over a test subclass, with a fake ICE agent factory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "FakeIceAgent.h"
#include "LinkThrough/P2PLinkThrough.h"
#include "UdpPeer.h"

using namespace Vornex::Tou;
using linktest::fakeIce;
using Vornex::DAZEzaruz::ConnInfo;
using Vornex::DAZEzaruz::ICEConfig;

namespace {

// Stands in for a concrete link: getBindStartPort counts its calls and returns a base port the
// test can set, so tests see both whether a port block was requested and how the link copes with
// 0. It runs without a client, passing an empty pointer.
class TestLink : public CP2PLinkThrough {
 public:
  TestLink(int skipStun, bool switch0, bool switch12)
      : CP2PLinkThrough(Vornex::Memory::SharedPtr<CProxyP2PClient>(), skipStun, "pid@dev",
                        "uuid:80", LinkNotify(), 0, 11, switch0, switch12, "p2p-1", "pid", 8080) {}
  int getBindStartPort() override {
    ++bindCalls;
    return bindStartPort;
  }
  // A socket that never got a local port, as when the bind failed.
  void loseLocalPort() { socket_.reset(new Vornex::DAZEzaruz::Socket(1)); }
  int bindCalls = 0;
  int bindStartPort = 20000;
};

class LinkBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    linktest::installFakeIceFactory();
    // The record is one static object shared by the tests, so settings such as startResult would
    // carry over without this.
    fakeIce().clear();
  }
  static ICEConfig remoteRecord() {
    ICEConfig remote;
    std::memset(&remote, 0, sizeof remote);
    remote.candidateCount = 1;
    std::strcpy(remote.candidates[0].ip, "198.51.100.9");
    remote.candidates[0].port = 7000;
    // The id is handled as eight raw bytes with no terminating zero, hence memcpy here and memcmp
    // in the checks.
    std::memcpy(remote.peerId, "PEERID01", 8);
    return remote;
  }
  // Brings a link to the point where startIce can succeed. The configuration has to come first,
  // because startStun refuses without one, and startIce refuses without remote candidates. With
  // skipStun 0 the STUN step is not started here, so the link goes on without it.
  static std::unique_ptr<TestLink> readyLink(int skipStun, bool switch0, bool switch12) {
    std::unique_ptr<TestLink> link(new TestLink(skipStun, switch0, switch12));
    link->setStunConfig(StunConfig());
    if (skipStun == 1) link->startStun(false);
    link->setRemoteCandidates(remoteRecord());
    return link;
  }
};

// For local 5 and remote 0 the block is requested and 20000 becomes extraSocketBasePort; if the
// request returns 0, the base stays 0 and the ICE status is 2. With switch 0 off the local 5 is
// replaced by 0xffffffe, with switch 12 off by 0xffffffd, and in neither case is a block
// requested.
TEST_F(LinkBaseTest, PortBlockIsAskedForOnlyForAStepNatFacingAConeNat) {
  struct Case {
    const char* name;
    int local, remote;
    bool switch0, switch12;
    int bindStartPort;
    bool asked;
    int usedLocal;
    int extraBase;
    int iceStatus;
  } cases[] = {
      {"step facing cone", 5, 0, true, true, 20000, true, 5, 20000, 0},
      {"no free block", 5, 0, true, true, 0, true, 5, 0, 2},
      {"remote unknown", 5, 0xfffffff, true, true, 20000, false, 5, 0, 0},
      {"local cone", 0, 0, true, true, 20000, false, 0, 0, 0},
      {"switch 0 off", 5, 0, false, true, 20000, false, 0xffffffe, 0, 0},
      {"switch 12 off", 5, 0, true, false, 20000, false, 0xffffffd, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeIce().clear();
    auto link = readyLink(1, c.switch0, c.switch12);
    link->bindStartPort = c.bindStartPort;
    link->setLocalValueT(c.local);
    link->setRemoteValueT(c.remote);
    ASSERT_TRUE(link->startIce(false));
    EXPECT_EQ(link->bindCalls, c.asked ? 1 : 0);
    const ICEConfig& sent = fakeIce().config;
    EXPECT_EQ(sent.localNatValue, c.usedLocal);
    // The replacement value is also stored in the link, not just in the config sent.
    EXPECT_EQ(link->getLocalValueT(), c.usedLocal);
    EXPECT_EQ(sent.peerNatValue, c.remote);
    EXPECT_EQ(sent.extraSocketBasePort, c.extraBase);
    EXPECT_EQ(link->getIceStatus(), c.iceStatus);
  }
}

TEST_F(LinkBaseTest, IceConfigCarriesSocketIdsAndTimeOut) {
  for (int skipStun : {1, 0}) {
    SCOPED_TRACE(skipStun);
    fakeIce().clear();
    auto link = readyLink(skipStun, true, true);
    ICEConfig local;
    std::memset(&local, 0, sizeof local);
    if (skipStun == 1) {
      ASSERT_TRUE(link->getCandidateAddr(local));
    }
    ASSERT_TRUE(link->startIce(true));
    const ICEConfig& sent = fakeIce().config;
    EXPECT_EQ(sent.timeoutMs, skipStun == 1 ? 2000 : 4000);
    EXPECT_EQ(sent.fd, link->getSocket()->getFd());
    EXPECT_EQ(std::memcmp(sent.localId, local.localId, 8), 0);
    EXPECT_EQ(std::memcmp(sent.peerId, "PEERID01", 8), 0);
    EXPECT_EQ(sent.candidateCount, 1);
    EXPECT_STREQ(sent.candidates[0].ip, "198.51.100.9");
    EXPECT_TRUE(fakeIce().inverted);
    EXPECT_TRUE(fakeIce().started);
    EXPECT_EQ(link->getState(), directIceStart);
    ICEConfig stored;
    link->getRemoteCandidates(stored);
    // remoteRecord left the timeout at 0, so the link wrote 2000 or 4000 into its own stored
    // record too.
    EXPECT_EQ(stored.timeoutMs, sent.timeoutMs);
    EXPECT_TRUE(link->isRemoteCandidatesSet());
  }
}

TEST_F(LinkBaseTest, SkipStunGivesOneCandidateAndSendsNothing) {
  linktest::UdpPeer stunServer;
  TestLink link(1, true, true);
  ICEConfig local;
  EXPECT_FALSE(link.startStun(false));  // no configuration yet
  EXPECT_EQ(link.getState(), directInit);
  EXPECT_FALSE(link.getCandidateAddr(local));

  StunConfig config;
  std::strcpy(config.serverIp, "127.0.0.1");
  config.serverPort = stunServer.port();
  ASSERT_TRUE(link.setStunConfig(config));
  EXPECT_TRUE(link.isStunConfigSet());
  ASSERT_TRUE(link.startStun(false));
  EXPECT_EQ(link.getState(), directStunSuccess);
  ASSERT_TRUE(link.getCandidateAddr(local));
  EXPECT_EQ(local.candidateCount, 1);
  Vornex::DAZEzaruz::Address bound;
  ASSERT_GE(link.getSocket()->getLocalAddress(bound), 0);
  EXPECT_EQ(local.candidates[0].port, bound.getPort());
  EXPECT_NE(local.candidates[0].port, 0);
  EXPECT_STREQ(local.candidates[0].ip, "0.0.0.0");

  // receive does not block, so asking at once would return false even for a datagram still on its
  // way; the pause gives one time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string text;
  uint16_t from = 0;
  EXPECT_FALSE(stunServer.receive(text, from));
}

TEST_F(LinkBaseTest, SocketWithoutALocalPortFailsTheStunStep) {
  TestLink link(1, true, true);
  link.loseLocalPort();
  link.setStunConfig(StunConfig());
  // A refusal for want of a configuration leaves directInit, whereas this failure comes after
  // configuring and moves the state to directStunFail.
  EXPECT_FALSE(link.startStun(false));
  EXPECT_EQ(link.getState(), directStunFail);
  ICEConfig local;
  EXPECT_FALSE(link.getCandidateAddr(local));
}

TEST_F(LinkBaseTest, StartIceWithoutCandidatesFails) {
  TestLink link(1, true, true);
  link.setStunConfig(StunConfig());
  link.startStun(false);
  // Remote candidates were never set, so the call fails, leaves no agent behind and keeps the
  // state reached by the STUN step.
  EXPECT_FALSE(link.startIce(false));
  EXPECT_EQ(fakeIce().live, 0);
  EXPECT_EQ(link.getState(), directStunSuccess);
}

TEST_F(LinkBaseTest, IceFailuresEndInTheirStates) {
  {
    auto link = readyLink(1, true, true);
    // Has to be set before startIce, since the agent returns it from startConnectCheck.
    fakeIce().startResult = false;
    EXPECT_FALSE(link->startIce(false));
    EXPECT_EQ(link->getState(), directIceThreadFail);
  }
  // The first link and its agent are gone by here, so resetting live to 0 is accurate; startResult
  // returns to true for the second link.
  fakeIce().clear();
  {
    auto link = readyLink(1, true, true);
    ASSERT_TRUE(link->startIce(false));
    // Set after the start, so a status of 1 shows that the flag is picked up later than startIce.
    fakeIce().tooManyFds = true;
    EXPECT_EQ(link->getIceStatus(), 1);
    fakeIce().handler(false, nullptr, nullptr);
    EXPECT_EQ(link->getState(), directIceFail);
  }
  EXPECT_EQ(fakeIce().live, 0);
}

TEST_F(LinkBaseTest, SuccessOnTheMainSocketKeepsIt) {
  auto link = readyLink(1, true, true);
  ASSERT_TRUE(link->startIce(false));
  auto before = link->getSocket();
  ConnInfo info;
  std::memset(&info, 0, sizeof info);
  info.fd = before->getFd();
  std::strcpy(info.remote.ip, "198.51.100.9");
  info.remote.port = 7000;
  fakeIce().handler(true, &info, nullptr);
  EXPECT_EQ(link->getState(), directIceSuccess);
  EXPECT_EQ(link->getSocket().get(), before.get());
  ConnInfo stored;
  link->getConnInfo(stored);
  EXPECT_EQ(stored.remote.port, 7000);
}

TEST_F(LinkBaseTest, SuccessOnAnExtraSocketHandsItsFdToTheLink) {
  auto link = readyLink(1, true, true);
  ASSERT_TRUE(link->startIce(false));
  // Has to be a real descriptor, as the checks below ask the system whether it is open.
  const int extra = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(extra, 0);
  auto before = link->getSocket();
  const int mainFd = before->getFd();
  ConnInfo info;
  std::memset(&info, 0, sizeof info);
  info.fd = extra;
  fakeIce().handler(true, &info, nullptr);
  EXPECT_EQ(link->getState(), directIceSuccess);
  EXPECT_EQ(link->getSocket()->getFd(), extra);
  before.reset();  // the replaced main socket went with its last reference
  EXPECT_EQ(::fcntl(mainFd, F_GETFD), -1);
  // Success does not end the agent; it lives until the link is destroyed.
  EXPECT_EQ(fakeIce().live, 1);
  EXPECT_NE(::fcntl(extra, F_GETFD), -1);  // the link owns it now
  link.reset();  // the agent and then the socket go with the link
  EXPECT_EQ(fakeIce().live, 0);
  // The link closed the descriptor, so the test must not close it too.
  EXPECT_EQ(::fcntl(extra, F_GETFD), -1);
}

}  // namespace
