// pellixmap against the simulated platform: the state commands, a mapping
// held until SIGTERM, and the secrets, which come from the environment and
// appear in no output and no log.
#include <gtest/gtest.h>

#include "PlatformLab.h"

using namespace pellixtest;

namespace {

std::string pellixmapCommand(const std::string& zrlLog, const std::string& arguments) {
  return std::string("env ASAN_OPTIONS=detect_leaks=0 PELLIX_SERVER_PASSWORD=") + kServerPassword +
         " PELLIX_DEVICE_PASSWORD=" + kDevPassword + " ZRL_LOG_FILE=" + zrlLog + " " PELLIXMAP_PATH
         " --server 127.0.0.1:" + std::to_string(kServerPort) + " --user admin " + arguments;
}

}  // namespace

TEST_F(PlatformLab, PellixmapStatesMappingAndSecrets) {
  ASSERT_TRUE(startDevice()) << deviceLog();
  const std::string tag = std::to_string(::getpid());
  const std::string zrlLog = "/tmp/pellixmap-zrl-" + tag + ".log";
  const std::string errors = "/tmp/pellixmap-err-" + tag + ".log";
  int exitCode = -1;
  std::string out = stuntest::captureCommand(pellixmapCommand(zrlLog, "status") + " 2>" + errors, &exitCode);
  EXPECT_EQ(0, exitCode);
  EXPECT_EQ("server 0 online", labfiles::lineStarting(out, "server ")) << out;
  out = stuntest::captureCommand(pellixmapCommand(zrlLog, "device pid@nobody") + " 2>>" + errors, &exitCode);
  EXPECT_EQ(9, exitCode) << out;
  EXPECT_EQ("device 9 offline", labfiles::lineStarting(out, "device ")) << out;
  out = stuntest::captureCommand(pellixmapCommand(zrlLog, "info pid@dev1") + " 2>>" + errors, &exitCode);
  EXPECT_EQ(0, exitCode);
  EXPECT_NE(std::string::npos, out.find("porch camera")) << out;
  out = stuntest::captureCommand(pellixmapCommand(zrlLog, "status --proto 7") + " 2>>" + errors, &exitCode);
  EXPECT_EQ(2, exitCode) << "a usage error";

  const std::string mapOut = "/tmp/pellixmap-map-" + tag + ".log";
  stuntest::ChildProcess map;
  ASSERT_TRUE(map.start({"sh", "-c",
                         "exec " + pellixmapCommand(zrlLog, "map pid@dev1 80 --dev-user admin --dev-version '6.7.15|1.1.0'") +
                             " 2>>" + errors},
                        mapOut));
  EXPECT_TRUE(labfiles::waitForText(mapOut, "channel 0 connected", 20000)) << labfiles::readFile(mapOut);
  map.stop();
  const std::string mapText = labfiles::readFile(mapOut);
  EXPECT_NE(std::string::npos, mapText.find("mapped ")) << mapText;
  EXPECT_NE(std::string::npos, mapText.find("channel 11 connecting")) << mapText;
  EXPECT_NE(std::string::npos, mapText.find("disconnected ")) << mapText;

  const std::string everything = out + mapText + labfiles::readFile(errors) + labfiles::readFile(zrlLog);
  EXPECT_NE(std::string::npos, everything.find("Use P2P Link!"));
  EXPECT_EQ(std::string::npos, everything.find(kServerPassword)) << "the server password was shown";
  EXPECT_EQ(std::string::npos, everything.find(kDevPassword)) << "the device password was shown";
  for (const std::string& path : {zrlLog, errors, mapOut}) std::remove(path.c_str());
}
