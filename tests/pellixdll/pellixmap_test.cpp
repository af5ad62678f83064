// pellixmap against the simulated platform: the state commands, a mapping
// held until SIGTERM, and the secrets, which come from the environment and
// appear in no output and no log. The mapping runs the lab's build of the
// program (the same sources, the library built in) on the device's link
// clock, so that neither end's check budget runs while it waits for the
// other on a loaded machine.
#include <gtest/gtest.h>

#include <sstream>

#include "PlatformLab.h"

using namespace pellixtest;

namespace {

// `clockEnv`: "VX_LAB_LINK_CLOCK=FILE" for the lab's build, or "".
std::string pellixmapCommand(const std::string& zrlLog, const std::string& arguments,
                             const std::string& program = PELLIXMAP_PATH, const std::string& clockEnv = "") {
  return std::string("env ASAN_OPTIONS=detect_leaks=0 PELLIX_SERVER_PASSWORD=") + kServerPassword +
         " PELLIX_DEVICE_PASSWORD=" + kDevPassword + " ZRL_LOG_FILE=" + zrlLog + " " + clockEnv + " " + program +
         " --server 127.0.0.1:" + std::to_string(kServerPort) + " --user admin " + arguments;
}

}  // namespace

TEST_F(PlatformLab, PellixmapStatesMappingAndSecrets) {
  ASSERT_TRUE(startDeviceOnLinkClock({}, false)) << deviceLog();
  const std::string tag = std::to_string(::getpid());
  const std::string zrlLog = "/tmp/pellixmap-zrl-" + tag + ".log";
  const std::string errors = "/tmp/pellixmap-err-" + tag + ".log";
  // Standard output holds the result lines alone: the library's log, its
  // clock line printed while it loads included, goes to standard error.
  struct Case {
    const char* arguments;
    int exitCode;
    const char* output;  // the whole of standard output; "" for a usage error
  };
  const Case cases[] = {
      {"status", 0, "server 0 online\n"},
      {"device pid@nobody", 9, "device 9 offline\n"},
      {"info pid@dev1", 0, "{\"channels\":2,\"devp2pver\":\"6.7.15\",\"name\":\"porch camera\"}\n"},
      {"status --proto 7", 2, ""},
  };
  std::string out;
  for (const Case& c : cases) {
    int exitCode = -1;
    out = stuntest::captureCommand(pellixmapCommand(zrlLog, c.arguments) + " 2>>" + errors, &exitCode);
    EXPECT_EQ(c.exitCode, exitCode) << c.arguments;
    EXPECT_EQ(c.output, out) << c.arguments;
  }
  const std::string usageErrors = labfiles::readFile(errors);
  EXPECT_NE(std::string::npos, usageErrors.find("[--dev-password-stdin] [--watch]\n(pellixmap --help tells more)\n"))
      << "the synopsis ends its line: " << usageErrors;

  const std::string mapOut = "/tmp/pellixmap-map-" + tag + ".log";
  stuntest::ChildProcess map;
  punchClock_.watch(zrlLog, deviceLogPath());
  ASSERT_TRUE(map.start({"sh", "-c",
                         "exec " + pellixmapCommand(zrlLog, "map pid@dev1 80 --dev-user admin --dev-version '6.7.15|1.1.0'",
                                                    PELLIXMAP_LABCLOCK_PATH, "VX_LAB_LINK_CLOCK=" + punchClock_.path()) +
                             " 2>>" + errors},
                        mapOut));
  EXPECT_TRUE(labfiles::waitForText(mapOut, "channel 0 connected", kNoProgressMs))
      << "clock step " << punchClock_.step() << "\n" << labfiles::readFile(mapOut) << deviceLog();
  punchClock_.release();
  map.stop();
  const std::string mapText = labfiles::readFile(mapOut);
  std::istringstream mapLines(mapText);
  for (std::string line; std::getline(mapLines, line);)
    EXPECT_TRUE(line.rfind("mapped ", 0) == 0 || line.rfind("channel ", 0) == 0 || line.rfind("disconnected ", 0) == 0)
        << "not a result line: " << line;
  EXPECT_NE(std::string::npos, mapText.find("mapped ")) << mapText;
  EXPECT_NE(std::string::npos, mapText.find("channel 11 connecting")) << mapText;
  EXPECT_NE(std::string::npos, mapText.find("disconnected ")) << mapText;

  const std::string everything = out + mapText + labfiles::readFile(errors) + labfiles::readFile(zrlLog);
  EXPECT_NE(std::string::npos, everything.find("Use P2P Link!"));
  EXPECT_EQ(std::string::npos, everything.find(kServerPassword)) << "the server password was shown";
  EXPECT_EQ(std::string::npos, everything.find(kDevPassword)) << "the device password was shown";
  for (const std::string& path : {zrlLog, errors, mapOut}) std::remove(path.c_str());
}
