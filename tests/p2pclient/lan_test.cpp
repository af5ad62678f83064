// Device information from the LAN: the client broadcasts its query in a
// namespace LAN and simulated devices in other namespaces answer it. The
// query's waits run on exchange time that passes only while every device
// (and server) is idle, and the devices' delays count that time: "answers
// after 100 ms" means the same on a loaded machine.
#include "ClientHarness.h"
#include "LanLab.h"
#include "LogCapture.h"
#include "ServerPacedClock.h"
#include "SimDevice.h"

using namespace Vornex::Tou;
using clienttest::LanLab;

namespace {

struct DeviceSpec {
  const char* key;  // null: answers any key ("another device")
  sim::DeviceScript script;
  int arg;          // status or delay
  const char* json;
};

class LanTest : public clienttest::ClientFixture {
 protected:
  void SetUp() override {
    if (!LanLab::available()) GTEST_SKIP() << "needs root and ip netns";
    clienttest::ClientFixture::SetUp();
    harness::installKeys();
  }
  // Starts each device inside its namespace of the lab, on the clock's time.
  void startDevices(LanLab& lab, const std::vector<DeviceSpec>& specs, int dialect,
                    harness::ServerPacedClock& clock) {
    for (size_t i = 0; i < specs.size(); ++i) {
      sim::SimDeviceConfig config;
      config.dialect = dialect;
      config.mode2Key = harness::kMode2Key;
      config.devInfoKey = harness::kDevInfoKey;
      config.devInfoIv = harness::kDevInfoIv;
      config.key = specs[i].key ? specs[i].key : "";
      config.anyKey = specs[i].key == nullptr;
      config.script = specs[i].script;
      config.status = config.delayMs = specs[i].arg;
      config.devInfoJson = specs[i].json;
      config.clockMs = clock.clockMs();
      devices.emplace_back(new sim::SimDevice);
      std::string error;
      bool started = false;
      ASSERT_TRUE(lab.device(i).runInside([&] { started = devices.back()->start(config, error); }));
      ASSERT_TRUE(started) << error;
      clock.watch(*devices.back());
    }
  }
  // A new case: the last one's devices stopped, and a new exchange clock
  // that paces on `servers` and on the devices started next.
  harness::ServerPacedClock& newCase(std::vector<const sim::SimServer*> servers) {
    devices.clear();
    paced.reset();  // uninstalls the old clock before the new one installs itself
    paced.reset(new harness::ServerPacedClock(std::move(servers)));
    return *paced;
  }
  // Declared first: it outlives the devices, whose threads read its time.
  std::unique_ptr<harness::ServerPacedClock> paced;
  std::vector<std::unique_ptr<sim::SimDevice>> devices;
};

const char kCam[] = R"({"name":"lan-cam"})";
const char kOther[] = R"({"name":"other"})";

}  // namespace

TEST_F(LanTest, FirstParsedAnswerDecides) {
  // Three broadcasts, waiting 200, 300 and 400 ms of exchange time.
  const int kQueryMs = 1000;
  using sim::DeviceScript;
  struct Case {
    const char* name;
    int dialect;
    std::vector<DeviceSpec> devices;
    bool ok;
    const char* expected;  // buffer text, or a log fragment on failure
  } cases[] = {
      {"the device answers", 0, {{"p1@d1", DeviceScript::answer, 0, kCam}}, true,
       "{\"devp2pver\":\"6.7.15\",\"name\":\"lan-cam\"}\n"},
      {"enciphered dialect", 2, {{"p1@d1", DeviceScript::answer, 0, kCam}}, true,
       "{\"devp2pver\":\"6.7.15\",\"name\":\"lan-cam\"}\n"},
      {"garbage first, then the device",
       0,
       {{nullptr, DeviceScript::garbage, 0, kOther}, {"p1@d1", DeviceScript::delay, 50, kCam}},
       true,
       "{\"devp2pver\":\"6.7.15\",\"name\":\"lan-cam\"}\n"},
      {"another device first",
       0,
       {{nullptr, DeviceScript::answer, 0, kOther}, {"p1@d1", DeviceScript::delay, 200, kCam}},
       true,
       "{\"devp2pver\":\"6.7.15\",\"name\":\"other\"}\n"},
      {"status 404", 0, {{"p1@d1", DeviceScript::status, 404, kCam}}, false,
       "Get DeviceInfo From Device fail, resp_len["},
      {"no body", 0, {{"p1@d1", DeviceScript::noBody, 0, kCam}}, false, "empty content,did["},
      {"silence", 0, {{"p1@d1", DeviceScript::silence, 0, kCam}}, false,
       "device info from device timeout,did["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LanLab lab(static_cast<int>(c.devices.size()));
    ASSERT_TRUE(lab.ok());
    startDevices(lab, c.devices, c.dialect, newCase({}));
    IP2PClient* lanClient = createP2PClient(&owner, c.dialect);
    LogCapture log;
    char buffer[256] = "";
    bool ok = false;
    ASSERT_TRUE(lab.client().runInside(
        [&] { ok = lanClient->getFromDevice("p1@d1", sizeof buffer, buffer, kQueryMs); }));
    lanClient->release();
    EXPECT_EQ(c.ok, ok);
    if (c.ok) {
      EXPECT_STREQ(c.expected, buffer);
    } else {
      EXPECT_TRUE(log.mentions(c.expected));
      EXPECT_FALSE(log.mentions("p1@d1"));  // the key appears only in its Base64 form
    }
    // Each device saw the query's broadcast (three times when none answered).
    // The query ends at the first answer, so a slower device thread may
    // record it a little later.
    for (const auto& d : devices) d->waitForQueries(1, testsupport::kNoProgressMs);
    for (const auto& d : devices) {
      ASSERT_FALSE(d->queries().empty());
      for (const auto& q : d->queries()) EXPECT_EQ("p1@d1", q.key);
    }
  }
}

TEST_F(LanTest, SilentUsServerFallsBackToOneBroadcastOf200Ms) {
  // The device answers after 100 ms (inside the one 200 ms wait) or after
  // 350 ms (past it: the query has given up), in exchange time.
  struct Case {
    int delayMs;
    bool ok;
  } cases[] = {{100, true}, {350, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delayMs);
    LanLab lab(1);
    ASSERT_TRUE(lab.ok());
    sim::SimServer platform;
    sim::SimConfig config = harness::simConfig(0);
    config.onlineDevices = {"d1"};
    std::string error;
    bool started = false;
    ASSERT_TRUE(lab.client().runInside([&] { started = platform.start(config, error); }));
    ASSERT_TRUE(started) << error;
    platform.setUs("127.0.0.1:" + std::to_string(platform.port()));
    ASSERT_TRUE(platform.addRule("device-info:drop", error));
    startDevices(lab, {{"d1", sim::DeviceScript::delay, c.delayMs, kCam}}, 0, newCase({&platform}));
    if (!client) makeClient();
    char buffer[256] = "";
    bool ok = false;
    ASSERT_TRUE(lab.client().runInside([&] {
      ok = client->getDeviceInfo(harness::serverRecord(platform.port(), 0), "d1", sizeof buffer,
                                 buffer, "", 700);
    }));
    EXPECT_EQ(c.ok, ok);
    if (c.ok) {
      EXPECT_STREQ("{\"devp2pver\":\"6.7.15\",\"name\":\"lan-cam\"}\n", buffer);
    }
    EXPECT_EQ(1u, devices[0]->queries().size());
  }
}
