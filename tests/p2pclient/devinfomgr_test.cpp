// The device-information cache with driven ticks: the server phases against
// simulated servers and the LAN phase against a simulated device, all inside
// a namespace LAN; the life of a cached entry.
#include <unistd.h>

#include <functional>
#include <vector>

#include "ClientHarness.h"
#include "LanLab.h"
#include "LinkThrough/DeviceInfoMgr.h"
#include "LogCapture.h"
#include "ServerPacedClock.h"
#include "SimDevice.h"
#include "Util/TimeOffset.h"

using namespace Vornex::Tou;
using clienttest::LanLab;

namespace {

const char kCamJson[] = R"({"name":"cam"})";
const char kDeviceJson[] = R"({"name":"lan"})";

class DeviceInfoMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LanLab::available()) GTEST_SKIP() << "needs root and ip netns";
    harness::installKeys();
    CTimeOffset::setOffsetForTest(0);
    lab.reset(new LanLab(1));
    ASSERT_TRUE(lab->ok());
  }
  void TearDown() override { CTimeOffset::setOffsetForTest(0); }

  // A simulated server in the client's namespace on ip:port (0: any).
  void startServer(sim::SimServer& server, const std::string& ip, int port,
                   const std::string& us) {
    sim::SimConfig config = harness::simConfig(0);
    config.bindIp = ip;
    config.port = port;
    config.onlineDevices = {"d1"};
    config.devInfoJson = kCamJson;
    config.us = us;
    config.ps = "ps-text";
    std::string error;
    bool started = false;
    ASSERT_TRUE(lab->client().runInside([&] { started = server.start(config, error); }));
    ASSERT_TRUE(started) << error;
  }
  void startDevice(sim::DeviceScript script) {
    sim::SimDeviceConfig config;
    config.key = "d1";
    config.script = script;
    config.devInfoKey = harness::kDevInfoKey;
    config.devInfoIv = harness::kDevInfoIv;
    config.devInfoJson = kDeviceJson;
    std::string error;
    bool started = false;
    ASSERT_TRUE(lab->device(0).runInside([&] { started = device.start(config, error); }));
    ASSERT_TRUE(started) << error;
    devices.push_back(&device);
  }
  // Ticks every 10 ms of the driven clock (1 ms real between ticks) until
  // `done` holds or the query finished, within 20 s of driven time. The
  // clock moves only while the servers and a started device have handled all
  // they got (harness::ServerPace, asked before the tick, which reads every
  // answer there is): no resend or time-out comes between a request and its
  // answer however late their threads run.
  void tickUntil(std::vector<const sim::SimServer*> servers,
                 const std::function<bool(const DeviceInfoSnapshot&)>& done) {
    harness::ServerPace pace(std::move(servers), devices);
    const uint64_t end = now + 20000;
    ASSERT_TRUE(lab->client().runInside([&] {
      while (now < end) {
        const bool quiet = pace.quiet();
        manager->heartbeat(now);
        DeviceInfoSnapshot s;
        manager->snapshotForTest("d1", s);
        if (done(s) || s.finishTime != 0) return;
        if (quiet) now += 10;
        usleep(1000);
      }
    }));
  }
  void tick(uint64_t at) {
    now = at;
    lab->client().runInside([&] { manager->heartbeat(now); });
  }
  DeviceInfoSnapshot snapshot() {
    DeviceInfoSnapshot s;
    EXPECT_TRUE(manager->snapshotForTest("d1", s));
    return s;
  }
  // Queries the P2P server, the first of `servers`, until the query finished.
  void query(std::vector<const sim::SimServer*> servers) {
    manager->setServerConfig(harness::serverRecord(servers.front()->port(), 0));
    manager->addQueryForTest("d1", 0);
    tickUntil(std::move(servers), [](const DeviceInfoSnapshot&) { return false; });
  }

  std::unique_ptr<LanLab> lab;
  std::unique_ptr<CDeviceInfoMgr> manager{new CDeviceInfoMgr};
  sim::SimDevice device;
  std::vector<const sim::SimDevice*> devices;  // the device once started
  uint64_t now = 1000000;
};

size_t countOf(const sim::SimServer& server, const std::string& word) {
  size_t n = 0;
  for (const sim::SimRequest& r : server.records()) n += r.word == word;
  return n;
}

}  // namespace

TEST_F(DeviceInfoMgrTest, UsTextPicksTheInformationServer) {
  struct Case {
    const char* us;
    const char* infoIp;
    int infoPort;
  } cases[] = {{":7000", "127.0.0.1", 7000}, {"127.0.0.9:0", "127.0.0.9", 8803}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.us);
    sim::SimServer platform, info;
    startServer(platform, "127.0.0.1", 0, c.us);
    startServer(info, c.infoIp, c.infoPort, "");
    manager.reset(new CDeviceInfoMgr);
    query({&platform, &info});
    DeviceInfoSnapshot s = snapshot();
    EXPECT_NE(0u, s.finishTime);
    EXPECT_EQ(0, s.errCode);
    EXPECT_EQ(0, s.from);
    EXPECT_EQ("{\"devp2pver\":\"6.7.15\",\"name\":\"cam\"}\n", s.info);
    EXPECT_EQ(1u, countOf(platform, "server-info"));
    EXPECT_EQ(0u, countOf(platform, "device-info"));
    EXPECT_EQ(1u, countOf(info, "device-info"));
    // The lookup gives the online answer's PS text.
    std::string text = "unchanged";
    EXPECT_EQ(0, manager->getDeviceInfo("d1", text));
    EXPECT_EQ("ps-text", text);
  }
}

TEST_F(DeviceInfoMgrTest, AnswersFromAnotherPortOrRequestAreNotTaken) {
  sim::SimServer platform;
  startServer(platform, "127.0.0.1", 0, "");
  platform.setUs(":" + std::to_string(platform.port()));  // the P2P server itself
  std::string error;
  ASSERT_TRUE(platform.addRule("server-info#1:otherport", error));
  ASSERT_TRUE(platform.addRule("device-info#1:othercseq", error));
  query({&platform});
  DeviceInfoSnapshot s = snapshot();
  EXPECT_EQ(0, s.errCode);
  EXPECT_EQ(2u, countOf(platform, "server-info"));  // the first answer was dropped
  EXPECT_EQ(2u, countOf(platform, "device-info"));
}

TEST_F(DeviceInfoMgrTest, TwoRefusalsLeadToTheLanWhoseAnswerIsASuccess) {
  sim::SimServer platform;
  startServer(platform, "127.0.0.1", 0, "");
  platform.setUs(":" + std::to_string(platform.port()));  // the P2P server itself
  platform.setDateSkew(3600);
  std::string error;
  ASSERT_TRUE(platform.addRule("server-info:status:401", error));
  startDevice(sim::DeviceScript::answer);
  query({&platform});
  DeviceInfoSnapshot s = snapshot();
  EXPECT_EQ(2, s.count401);
  EXPECT_EQ(2u, countOf(platform, "server-info"));
  EXPECT_EQ(0, s.errCode);  // the LAN's success, not the server phase's 401
  EXPECT_EQ(1, s.from);
  EXPECT_EQ("{\"devp2pver\":\"6.7.15\",\"name\":\"lan\"}\n", s.info);
  EXPECT_EQ(1u, device.queries().size());
  // The Date of the 401 moved the clock offset: the server is an hour ahead.
  EXPECT_LE(std::abs(CTimeOffset::getOffset() + 3600), 2);
}

TEST_F(DeviceInfoMgrTest, LanWaitsThreeHundredMsAndKeepsTheServerError) {
  sim::SimServer platform;
  startServer(platform, "127.0.0.1", 0, "");
  platform.setUs(":" + std::to_string(platform.port()));  // the P2P server itself
  std::string error;
  ASSERT_TRUE(platform.addRule("server-info:status:404", error));
  startDevice(sim::DeviceScript::silence);
  manager->setServerConfig(harness::serverRecord(platform.port(), 0));
  manager->addQueryForTest("d1", 0);
  tickUntil({&platform},
            [](const DeviceInfoSnapshot& s) { return s.state == deviceInfoWaitLan; });
  uint64_t sent = now;
  ASSERT_EQ(deviceInfoWaitLan, snapshot().state);
  ASSERT_TRUE(device.waitForQueries(1, testsupport::kNoProgressMs));
  tick(sent + 299);
  EXPECT_EQ(0u, snapshot().finishTime);
  tick(sent + 300);
  DeviceInfoSnapshot s = snapshot();
  EXPECT_EQ(sent + 300, s.finishTime);
  EXPECT_EQ(8, s.errCode);
  EXPECT_EQ(1u, device.queries().size());
}

TEST_F(DeviceInfoMgrTest, EntryLivesThreeHundredSecondsAfterItFinished) {
  sim::SimServer platform;
  startServer(platform, "127.0.0.1", 0, "");
  platform.setUs(":" + std::to_string(platform.port()));  // the P2P server itself
  query({&platform});
  uint64_t finished = snapshot().finishTime;
  ASSERT_NE(0u, finished);
  std::string text;
  tick(finished + 299999);
  EXPECT_EQ(0, manager->getDeviceInfo("d1", text));
  tick(finished + 300000);
  text = "unchanged";
  EXPECT_EQ(1, manager->getDeviceInfo("d1", text));
  EXPECT_EQ("unchanged", text);
}

TEST(DeviceInfoMgrLookup, UnknownIdAnswersOneAndLeavesTheText) {
  std::string text = "unchanged";
  EXPECT_EQ(1, CDeviceInfoMgr::instance()->getDeviceInfo("nobody", text));
  EXPECT_EQ("unchanged", text);
  EXPECT_EQ(CDeviceInfoMgr::instance(), CDeviceInfoMgr::instance());
}
