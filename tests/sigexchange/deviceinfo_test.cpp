// The device-information blob: built by the simulated server, decoded by the
// library; refused blobs and the output buffer bound.
#include "LogCapture.h"
#include "P2PSDK/DeviceInfo.h"
#include "P2PSDK/SignalExchange.h"
#include "SimCrypto.h"
#include "SimHarness.h"

using namespace Vornex::Tou;

namespace {

// Wraps the text without looking at it, so that a test can put broken JSON inside a valid
// envelope. The decoder has to undo the steps in reverse: Base64 first, then the cipher, then the
// JSON.
std::string blobOf(const std::string& json) {
  return sim::base64Encode(sim::aesOfb(harness::kDevInfoKey, harness::kDevInfoIv, json));
}

class DeviceInfo : public harness::SimFixture {
 protected:
  // Most of these tests call the decoder without starting a server, so the keys have to be
  // installed here.
  void SetUp() override { harness::installKeys(); }
};

}  // namespace

// A missing blob is no failure: the version alone gives a result, with only a log line to say so.
TEST_F(DeviceInfo, VersionAloneGivesOnlyDevp2pver) {
  LogCapture log;
  std::string json;
  EXPECT_TRUE(parseDeviceInfo(MsgKeyMap{{msgKeyDevVersion, "6.7.15"}}, json));
  EXPECT_EQ("{\"devp2pver\":\"6.7.15\"}\n", json);
  EXPECT_EQ(1u, log.count(2, "no info, maybe different region for old devVersion\n"));
}

TEST_F(DeviceInfo, BlobFetchedFromTheServerIsDecoded) {
  sim::SimConfig config = harness::simConfig(0);
  config.onlineDevices = {"ABC"};
  config.devInfoJson = R"({"name":"cam","channels":4})";
  config.devVersion = "6.8.1";
  startSim(config);
  QueryRequest request = harness::loginRequest("/info/device/ABC");
  QueryResponse response;
  ASSERT_TRUE(HttpQuery(SocketPtr(), request, "127.0.0.1", server.port(), response, 0, 2000));
  std::string json;
  ASSERT_TRUE(parseDeviceInfo(response.body, json));
  // The version comes from its own element of the answer and is merged into the decoded object as
  // devp2pver. The names come out in alphabetical order, not in the order the server was given.
  EXPECT_EQ("{\"channels\":4,\"devp2pver\":\"6.8.1\",\"name\":\"cam\"}\n", json);
}

// Array and text are valid JSON but not objects, so there is nothing to merge the version into.
// The 5000 brackets must be refused by the parser's depth limit and not exhaust the stack. A
// version is present in each case, yet a bad blob does not fall back to it as a missing one does.
TEST_F(DeviceInfo, RefusedBlobsGiveFalseWithTheirLogLine) {
  struct Case {
    const char* name;
    std::string info;
    const char* line;
  } cases[] = {
      {"JSON array", blobOf("[1,2,3]"), "parse devinfo json fail\n"},
      {"JSON text", blobOf("\"just text\""), "parse devinfo json fail\n"},
      {"nested 5000 deep", blobOf(std::string(5000, '[') + std::string(5000, ']')),
       "parse devinfo json fail\n"},
      {"not JSON", blobOf("{\"open\":"), "parse devinfo json fail\n"},
      {"bad Base64", "!!!!", "aes256 decrypt fail!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::string json = "unchanged";
    EXPECT_FALSE(parseDeviceInfo(MsgKeyMap{{msgKeyInfo, c.info}, {msgKeyDevVersion, "1"}}, json));
    EXPECT_EQ(1u, log.count(1, c.line));
  }
}

TEST_F(DeviceInfo, HundredCharacterTextNeedsAHundredAndOneBytes) {
  // {"devp2pver":"<83 characters>"} and the writer's line feed: 100 characters.
  std::string xml = "<body><DevVersion>" + std::string(83, '7') + "</DevVersion></body>";
  char buffer[101];
  LogCapture log;
  EXPECT_FALSE(parseDeviceInfo(xml.c_str(), buffer, 100));
  // The need that is logged is the length of the text without its closing zero. That is why 100
  // bytes are refused although the line says 100 are needed.
  EXPECT_EQ(1u, log.count(1, "Buffer Overflow, need:100, now:100\n"));
  ASSERT_TRUE(parseDeviceInfo(xml.c_str(), buffer, 101));
  EXPECT_EQ(100u, std::strlen(buffer));
  EXPECT_EQ('\n', buffer[99]);
}
