// The traversal-info handler with recording callbacks: when a report is due,
// what the record holds (bounded texts, version texts, unset values), the
// log lines' Base64 forms, and the device-information text of the extended
// report taken from the process-wide cache (filled by a real query to a
// simulated server inside a namespace of the test's own).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Client/P2PTraversalInfoHandler.h"
#include "LinkThrough/DeviceInfoMgr.h"
#include "LogCapture.h"
#include "NetnsHelper.h"
#include "P2PSDK/Common.h"
#include "ServerPacedClock.h"
#include "SimHarness.h"
#include "TraversalRecorder.h"

using namespace Vornex::Tou;
using traversaltest::PlainReport;
using traversaltest::Recorder;

namespace {

LinkThroughResult sampleResult() {
  LinkThroughResult r;
  r.deviceKey = "7@CAM0001";
  r.pid = "7";
  std::strcpy(r.connInfo.remote.ip, "198.51.100.7");
  r.connInfo.remote.port = 40001;
  std::strcpy(r.connInfo.local.ip, "192.168.1.20");
  r.connInfo.local.port = 50002;
  r.error = linkErrIceFail;
  r.costMs = 1234;
  r.startTimeText = "2026-12-14 15:00:00";
  r.clientValueT = 1;
  r.deviceValueT = 0;
  r.peerVersion = "6.7.0";
  r.peerSVersion = "1.0.0";
  r.localPort = 18000;
  return r;
}

class TraversalHandlerTest : public ::testing::Test {
 protected:
  Recorder recorder;
  CP2PTraversalInfoHandler handler{recorder.plainCallback(), recorder.extendedCallback()};
};

}  // namespace

TEST(TraversalHandlerNoCallbacks, UpdateArmsNothingAndReportsDoNothing) {
  LogCapture log;
  CP2PTraversalInfoHandler handler{TraversalCallback(), TraversalExCallback()};
  handler.update(sampleResult(), linkThroughP2P);
  handler.reportTraversalInfo();
  handler.reportTraversalInfoEx();
  EXPECT_FALSE(log.mentions("LinkType:"));
  EXPECT_FALSE(log.mentions("localPort:"));
}

TEST_F(TraversalHandlerTest, EachUpdateArmsEachReportOnce) {
  handler.reportTraversalInfo();  // nothing stored yet: nothing due
  handler.reportTraversalInfoEx();
  EXPECT_TRUE(recorder.plain.empty());
  EXPECT_TRUE(recorder.extended.empty());

  handler.update(sampleResult(), linkThroughP2P);
  for (int i = 0; i < 2; ++i) {
    handler.reportTraversalInfo();
    handler.reportTraversalInfoEx();
  }
  ASSERT_EQ(1u, recorder.plain.size());
  ASSERT_EQ(1u, recorder.extended.size());

  // Each report consumes its own flag: the plain one does not disarm the other.
  handler.update(sampleResult(), linkThroughRelay);
  handler.reportTraversalInfo();
  handler.reportTraversalInfo();
  ASSERT_EQ(2u, recorder.plain.size());
  EXPECT_EQ(linkThroughRelay, recorder.plain[1].linkType);
  handler.reportTraversalInfoEx();
  ASSERT_EQ(2u, recorder.extended.size());
  EXPECT_EQ(linkThroughRelay, recorder.extended[1].info.linkType);
}

TEST_F(TraversalHandlerTest, RecordCarriesTheStoredResult) {
  handler.update(sampleResult(), linkThroughP2P);
  handler.reportTraversalInfo();
  handler.reportTraversalInfoEx();
  ASSERT_EQ(1u, recorder.plain.size());
  const PlainReport& p = recorder.plain[0];
  EXPECT_EQ("CAM0001", p.deviceId);  // the serial after the pid
  EXPECT_EQ("198.51.100.7", p.deviceIp);
  EXPECT_EQ(40001, p.devicePort);
  EXPECT_EQ("192.168.1.20", p.clientIp);
  EXPECT_EQ(50002, p.clientPort);
  EXPECT_EQ(linkThroughP2P, p.linkType);

  ASSERT_EQ(1u, recorder.extended.size());
  const P2PTraversalInfo& info = recorder.extended[0].info;
  EXPECT_STREQ("CAM0001", info.deviceId);
  EXPECT_STREQ("198.51.100.7", info.deviceIp);
  EXPECT_STREQ("7", info.pid);
  EXPECT_EQ(linkErrIceFail, info.p2pResult);
  EXPECT_EQ(1234u, info.p2pCostTime);
  EXPECT_STREQ("2026-12-14 15:00:00", info.p2pStartTime);
  EXPECT_EQ(1, info.clientNatValueT);
  EXPECT_EQ(0, info.deviceNatValueT);
  EXPECT_STREQ("6.7.15|1.1.0", info.clientP2pVersion);
  EXPECT_STREQ("6.7.0|1.0.0", info.deviceP2pVersion);
  EXPECT_EQ(18000, info.localPort);
}

TEST_F(TraversalHandlerTest, DeviceVersionTexts) {
  struct Case {
    const char* version;
    const char* sVersion;
    const char* expected;
  } cases[] = {
      {"6.7.0", "1.0.0", "6.7.0|1.0.0"},
      {"6.7.0", "", "6.7.0"},
      {"", "", ""},
      // 31 characters at most, whatever the peer sent
      {"6.7.0.123456789.123456789.123456789", "1.0.0", "6.7.0.123456789.123456789.12345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    LinkThroughResult r = sampleResult();
    r.peerVersion = c.version;
    r.peerSVersion = c.sVersion;
    handler.update(r, linkThroughP2P);
    handler.reportTraversalInfoEx();
    ASSERT_FALSE(recorder.extended.empty());
    EXPECT_STREQ(c.expected, recorder.extended.back().info.deviceP2pVersion);
  }
}

TEST_F(TraversalHandlerTest, LongTextsAreCutToTheirFieldLessOne) {
  LinkThroughResult r = sampleResult();
  r.pid.clear();
  r.deviceKey = std::string(200, 'k');
  r.startTimeText = std::string(200, 't');
  // The path record's address field holds 128 bytes with no terminator.
  std::memset(r.connInfo.remote.ip, 'a', sizeof r.connInfo.remote.ip);
  std::memset(r.connInfo.local.ip, 'b', sizeof r.connInfo.local.ip);
  handler.update(r, linkThroughLocal);
  handler.reportTraversalInfoEx();
  handler.reportTraversalInfo();
  ASSERT_EQ(1u, recorder.extended.size());
  const P2PTraversalInfo& info = recorder.extended[0].info;
  EXPECT_EQ(std::string(127, 'k'), info.deviceId);
  EXPECT_EQ(std::string(127, 'a'), info.deviceIp);
  EXPECT_EQ(std::string(127, 'b'), info.clientIp);
  EXPECT_EQ(std::string(31, 't'), info.p2pStartTime);
  ASSERT_EQ(1u, recorder.plain.size());
  EXPECT_EQ(std::string(127, 'a'), recorder.plain[0].deviceIp);

  r = sampleResult();
  r.pid = std::string(200, 'p');
  r.deviceKey = r.pid + "@CAM";
  handler.update(r, linkThroughLocal);
  handler.reportTraversalInfoEx();
  ASSERT_EQ(2u, recorder.extended.size());
  EXPECT_EQ(std::string(63, 'p'), recorder.extended[1].info.pid);
  EXPECT_STREQ("CAM", recorder.extended[1].info.deviceId);
}

TEST_F(TraversalHandlerTest, UnsetResultReportsLinkTypeFiveAndNoValueT) {
  handler.update(LinkThroughResult(), CP2PTraversalInfoHandler::linkTypeUnset);
  handler.reportTraversalInfoEx();
  handler.reportTraversalInfo();
  ASSERT_EQ(1u, recorder.extended.size());
  const P2PTraversalInfo& info = recorder.extended[0].info;
  EXPECT_EQ(5, info.linkType);
  EXPECT_EQ(268435455, info.clientNatValueT);
  EXPECT_EQ(268435455, info.deviceNatValueT);
  EXPECT_STREQ("", info.deviceId);
  EXPECT_STREQ("", info.deviceP2pVersion);
  EXPECT_EQ("", recorder.extended[0].text);  // nothing cached for an empty id
  ASSERT_EQ(1u, recorder.plain.size());
  EXPECT_EQ(5, recorder.plain[0].linkType);
}

TEST_F(TraversalHandlerTest, LogLinesShowIdsAndAddressesInBase64Only) {
  LogCapture log;
  handler.update(sampleResult(), linkThroughP2P);
  handler.reportTraversalInfo();
  handler.reportTraversalInfoEx();
  const std::string id = encodeBase64Text("CAM0001");
  EXPECT_TRUE(log.mentions("LinkType:1, devId:" + id + "\n"));
  EXPECT_TRUE(log.mentions("localPort:18000,reportAddr:, deviceId:" + id +
                           ", deviceIp:" + encodeBase64Text("198.51.100.7") +
                           ", devicePort:40001, clientIp:" + encodeBase64Text("192.168.1.20") +
                           ", clientPort:50002\n"));
  EXPECT_EQ(1u, log.count(4, "linkType:1, pid:7, p2pResult:9, p2pCostTime:1234, "
                             "p2pStartTime:2026-12-14 15:00:00\n"));
  EXPECT_EQ(1u, log.count(4, "clientNatValueT:1, deviceNatValueT:0, clientP2pVersion:6.7.15|1.1.0, "
                             "deviceP2pVersion:6.7.0|1.0.0\n"));
  for (const char* clear : {"CAM0001", "198.51.100.7", "192.168.1.20"})
    EXPECT_FALSE(log.mentions(clear)) << clear;
}

// The extended report's text is the cached information of the device: the
// cache is filled by a query to a simulated server, inside a namespace so
// that the query's LAN fallback could never leave the test.
TEST_F(TraversalHandlerTest, ExtendedTextComesFromTheDeviceInformationCache) {
  if (!nettest::Netns::available()) GTEST_SKIP() << "needs root and ip netns";
  nettest::Netns ns;
  ASSERT_TRUE(ns.ok());
  harness::installKeys();
  CDeviceInfoMgr* cache = CDeviceInfoMgr::instance();
  ASSERT_NE(nullptr, cache);
  sim::SimServer server;
  bool cached = false;
  ASSERT_TRUE(ns.runInside([&] {
    sim::SimConfig config = harness::simConfig(0);
    config.onlineDevices = {"CAMINFO"};
    config.ps = "info-of-cam";
    std::string error;
    if (!server.start(config, error)) return;
    server.setUs(":" + std::to_string(server.port()));  // the server answers device-info too
    cache->setServerConfig(harness::serverRecord(server.port(), 0));
    cache->addQueryForTest("CAMINFO", 0);
    // The driven time moves only while the server has handled all it got
    // (asked before the tick, which reads every answer there is): its
    // answers come inside the query's time-out however late its thread runs.
    harness::ServerPace pace(server);
    for (uint64_t now = 5000000; now < 5010000 && !cached;) {
      const bool quiet = pace.quiet();
      cache->heartbeat(now);
      DeviceInfoSnapshot s;
      cached = cache->snapshotForTest("CAMINFO", s) && s.finishTime != 0;
      if (quiet) now += 10;
      usleep(1000);
    }
  }));
  ASSERT_TRUE(cached);

  LinkThroughResult known = sampleResult();
  known.deviceKey = "7@CAMINFO";  // serial CAMINFO
  handler.update(known, linkThroughP2P);
  handler.reportTraversalInfoEx();
  ASSERT_EQ(1u, recorder.extended.size());
  EXPECT_EQ("info-of-cam", recorder.extended[0].text);

  LinkThroughResult other = sampleResult();
  other.deviceKey = "7@CAM0002";  // not cached
  handler.update(other, linkThroughP2P);
  handler.reportTraversalInfoEx();
  ASSERT_EQ(2u, recorder.extended.size());
  EXPECT_EQ("", recorder.extended[1].text);
}
