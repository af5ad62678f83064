// The link helpers: result building, ICE agent creation, state names, the
// "Error" field and the relay link's step statistics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Client/LinkHelpers.h"
#include "Client/ReportRecords.h"
#include "FakeIceAgent.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/JsonAdapter.h"

using namespace Vornex::Tou;
using Vornex::DAZEzaruz::ConnInfo;
using Vornex::DAZEzaruz::Socket;

namespace {

TEST(LinkHelpersTest, ResultSharesTheSocketAndCopiesEveryField) {
  Vornex::Memory::SharedPtr<Socket> socket(new Socket(1));
  ConnInfo info;
  std::memset(&info, 0, sizeof info);
  info.fd = 42;
  std::strcpy(info.remote.ip, "198.51.100.7");
  info.remote.port = 5000;
  {
    LinkThroughResult result =
        buildLinkThroughResult("pid@dev", "uuid:80", socket, info, 3, 8080, "6.6.11", "2",
                               "admin", "secret", "salt", "pid", 4, 0, 1);
    // One reference is the local pointer and the second sits in the result, so the socket is
    // shared rather than duplicated.
    EXPECT_EQ(socket.use_count(), 2);
    EXPECT_EQ(result.socket.get(), socket.get());
    EXPECT_EQ(result.deviceKey, "pid@dev");
    EXPECT_EQ(result.clientId, "uuid:80");
    EXPECT_EQ(result.connInfo.fd, 42);
    EXPECT_STREQ(result.connInfo.remote.ip, "198.51.100.7");
    EXPECT_EQ(result.connInfo.remote.port, 5000);
    EXPECT_EQ(result.portOption, 3);
    EXPECT_EQ(result.localPort, 8080);
    EXPECT_EQ(result.peerVersion, "6.6.11");
    EXPECT_EQ(result.peerSVersion, "2");
    EXPECT_EQ(result.devUser, "admin");
    EXPECT_EQ(result.devPassword, "secret");
    EXPECT_EQ(result.randSalt, "salt");
    EXPECT_EQ(result.pid, "pid");
    EXPECT_EQ(result.clientValueT, 4);
    EXPECT_EQ(result.deviceValueT, 0);
    EXPECT_EQ(result.transType, 1);
    EXPECT_EQ(result.error, 0);
    EXPECT_TRUE(result.relayHost.empty());
    EXPECT_TRUE(result.startTimeText.empty());
    EXPECT_EQ(result.costMs, 0u);
    LinkThroughResult copy = result;
    // The copy takes a third reference; both results end with this block, which brings the count
    // back to 1 below.
    EXPECT_EQ(socket.use_count(), 3);
  }
  EXPECT_EQ(socket.use_count(), 1);

  Vornex::Memory::SharedPtr<Socket> none;
  LinkThroughResult empty = buildLinkThroughResult("d", "", none, info, 0, 0, "", "", "", "", "",
                                                   "", natValueNone, natValueNone, 0);
  EXPECT_EQ(empty.socket.get(), nullptr);
  EXPECT_EQ(none.use_count(), 0);
}

// The fake agent counts itself in its constructor and destructor, so live shows when the last
// holder lets go: still 1 after the first of two holders is reset, 0 once the copy leaves the
// block.
TEST(LinkHelpersTest, IceAgentHolderFromTheRegisteredFactory) {
  linktest::FakeIceFactory* factory = linktest::installFakeIceFactory();
  // Sets live to 0 as well, so it belongs before the agent is created; a clear while one existed
  // would let its destructor take the count to -1.
  linktest::fakeIce().clear();
  {
    ComponentPtr agent = createICEAgent();
    ASSERT_TRUE(agent);
    EXPECT_EQ(linktest::fakeIce().live, 1);
    ComponentPtr copy = agent;  // one more reference
    agent.reset();
    EXPECT_EQ(linktest::fakeIce().live, 1);
  }
  EXPECT_EQ(linktest::fakeIce().live, 0);

  Vornex::Component::unregisterFactory(factory, "ICEAgent");
  {
    ComponentPtr none = createICEAgent();
    EXPECT_FALSE(none);
    none.reset();  // releasing an empty holder does nothing
  }
  // Restores the registration, so the registry is left as installFakeIceFactory set it up.
  Vornex::Component::registerFactory(factory, "ICEAgent");
}

TEST(LinkHelpersTest, ErrorFieldMissingOrEmptyIsAnEmptyText) {
  MsgKeyMap body;
  EXPECT_EQ(getErrorField(body), "");
  // A present but empty field reads the same as an absent one, so a caller can't tell the two
  // apart.
  body[msgKeyError] = "";
  EXPECT_EQ(getErrorField(body), "");
  body[msgKeyError] = "auth failed";
  EXPECT_EQ(getErrorField(body), "auth failed");
}

TEST(LinkHelpersTest, StateWithoutANameIsUnknown) {
  for (int state : {16, 17, 18}) EXPECT_EQ(relayChannelStateName(state), "unkown state");
  EXPECT_NE(relayChannelStateName(0), "unkown state");
  EXPECT_NE(localChannelStateName(0), "unkown state");
  EXPECT_NE(tcpLinkStateName(0), "unkown state");
  EXPECT_EQ(tcpLinkStateName(-1), "unkown state");
}

// Filled by a plain function, which has no object to store into, hence the global; SetUp empties
// it for each test.
std::vector<std::string> gReports;
// Builds the string from pointer and length, so it does not depend on a terminating zero.
void onReportText(const char* text, uint32_t length) { gReports.emplace_back(text, length); }

class StepStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gReports.clear();
    setReportSinkForTest(true, false, ReportValueCallback(),
                         ReportTextCallback::fromFunction(&onReportText), ReportTextCallback());
  }
  void TearDown() override {
    setReportSinkForTest(false, false, ReportValueCallback(), ReportTextCallback(),
                         ReportTextCallback());
  }
  static Json::Value logOf(const std::string& text) {
    Json::Value parsed;
    EXPECT_TRUE(readJsonText(text, parsed));
    return parsed["log"];
  }
  static RelayStepStat step(int status, int count401) {
    RelayStepStat s;
    s.stepName = "relay-start";
    s.target = "relay.example:6000";
    s.status = status;
    s.count401 = count401;
    s.p2pId = "p2p-1";
    s.deviceKey = "pid@dev";
    return s;
  }
};

// The count of 401 replies decides: at 1 nothing is sent, at 2 the record goes out, at 3 it is not
// repeated. The 200 that follows adds nothing either, so the total stays 1.
TEST_F(StepStatTest, ThreeUnauthorisedRepliesGiveOneRecordAtTheSecond) {
  reportStepStat(step(401, 1));
  EXPECT_TRUE(gReports.empty());
  reportStepStat(step(401, 2));
  ASSERT_EQ(gReports.size(), 1u);
  reportStepStat(step(401, 3));
  reportStepStat(step(200, 0));
  ASSERT_EQ(gReports.size(), 1u);
  Json::Value log = logOf(gReports[0]);
  EXPECT_EQ(log["api"].asString(), "relay-start");
  EXPECT_EQ(log["errCode"].asString(), "20204");
  EXPECT_EQ(log["detail"].asString(), "auth fail");
  // The record carries a digest made from the device key, not the key itself.
  EXPECT_EQ(log["did"].asString(), calcMd5Str("pid@dev", 7));
}

TEST_F(StepStatTest, OtherStatusGivesARecordWithTheStatus) {
  // Unlike a 401, a 404 is reported on its first reply, with count401 at 0; the status ends the
  // detail text and the code differs from the 401 case.
  reportStepStat(step(404, 0));
  ASSERT_EQ(gReports.size(), 1u);
  Json::Value log = logOf(gReports[0]);
  EXPECT_EQ(log["errCode"].asString(), "20203");
  EXPECT_EQ(log["detail"].asString(), "fail with response 404");
}

}  // namespace
