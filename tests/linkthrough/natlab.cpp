// linkcheck --nat in a client namespace behind a router namespace, with
// simserver and simstun in the server namespace: the port step each kind of
// NAT gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lab/NetLab.h"
#include "lab/SimPlatform.h"

using stuntest::NatLab;
using stuntest::PlatformSetup;
using stuntest::RouterOptions;
using stuntest::SimPlatform;

namespace {

// Each test describes one router, hands it to measure(), and compares the two numbers linkcheck
// printed with the source ports simstun logged. measure() brings up the lab, then the platform,
// runs the command, and parses both texts once the platform has stopped. valueT and realValueT
// stay at -1 when the setup fails or linkcheck prints no such line.
struct Measurement {
  int valueT = -1;
  int realValueT = -1;
  std::vector<int> seenPorts;  // the source port simstun saw for each probe number
  std::string output;
};

// Runs the platform in the server namespace and linkcheck in the client's.
Measurement measure(const RouterOptions& router) {
  Measurement m;
  // Declared before platform and so destroyed after it: the lab outlives the services started in
  // its server namespace.
  NatLab lab({router});
  EXPECT_TRUE(lab.ok());
  // The ASSERT macros need a function returning void, so the failure is recorded above and the
  // default Measurement is returned by hand.
  if (!lab.ok()) return m;
  SimPlatform platform(stuntest::builtSimPrograms(), "/tmp/natlab-" + std::to_string(::getpid()) + "-");
  PlatformSetup services;
  services.stun = true;
  if (!platform.start(lab.serverNs(), NatLab::kServerIp, services)) {
    ADD_FAILURE() << platform.error();
    return m;
  }
  int code = 0;
  m.output = stuntest::captureCommand(
      "ip netns exec " + lab.clientNs() + " env ASAN_OPTIONS=detect_leaks=0 " LINKCHECK_PATH
      " --nat " + platform.serverAddress() + " --wait-ms 8000 2>/dev/null",
      &code);
  platform.stop();
  std::istringstream lines(m.output);  // log lines may come between
  std::string text;
  while (std::getline(lines, text)) {
    // A match at position 0 only, so a "realValueT 3" line is not taken for valueT; 7 and 11 are
    // the lengths of the two prefixes.
    if (text.rfind("valueT ", 0) == 0) m.valueT = std::atoi(text.c_str() + 7);
    if (text.rfind("realValueT ", 0) == 0) m.realValueT = std::atoi(text.c_str() + 11);
  }
  // probe <local port> <ip>:<port> seq <seq>; resends repeat a seq.
  std::istringstream log(platform.stunLog());
  std::string line;
  std::map<std::string, int> bySeq;
  while (std::getline(log, line)) {
    std::istringstream in(line);
    std::string probe, local, from, seqWord, seq;
    if (!(in >> probe >> local >> from >> seqWord >> seq) || probe != "probe") continue;
    // emplace keeps the first port stored for a seq, so a resend changes nothing. The keys are
    // strings and sort as text ("10" before "9"), so seenPorts need not be in sending order.
    bySeq.emplace(seq, std::atoi(from.substr(from.rfind(':') + 1).c_str()));
  }
  for (auto& entry : bySeq) m.seenPorts.push_back(entry.second);
  std::string seen;
  for (int port : m.seenPorts) seen += " " + std::to_string(port);
  std::printf("measured valueT %d realValueT %d, ports seen:%s\n", m.valueT, m.realValueT,
              seen.c_str());
  return m;
}

// Sorting puts the nearest ports side by side: 40005, 40001, 40003 give 2. With fewer than two
// ports the result is 0x7fffffff, so callers check the count first.
int smallestGap(std::vector<int> ports) {
  std::sort(ports.begin(), ports.end());
  int gap = 0x7fffffff;
  for (size_t i = 1; i < ports.size(); ++i) gap = std::min(gap, ports[i] - ports[i - 1]);
  return gap;
}

class NatLabProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = NatLab::portStepUnsupportedReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
};

TEST_F(NatLabProberTest, PlainMasqueradeKeepsThePort) {
  Measurement m = measure(RouterOptions());
  EXPECT_EQ(m.realValueT, 0) << m.output;
  EXPECT_EQ(m.valueT, 0) << m.output;
  EXPECT_EQ(m.seenPorts.size(), 3u);
}

TEST_F(NatLabProberTest, FixedStepsAreMeasured) {
  struct Case {
    int step;
    int valueT;
  } cases[] = {{3, 3}, {12, 1}};  // above 9: valueT 1, with the warning
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    RouterOptions router;
    router.portStep = c.step;
    Measurement m = measure(router);
    EXPECT_EQ(m.realValueT, c.step) << m.output;
    EXPECT_EQ(m.valueT, c.valueT) << m.output;
    ASSERT_EQ(m.seenPorts.size(), 3u);
    // With step 3, base + 6 leaves 0 and base + 7 leaves 1, which fails.
    for (int port : m.seenPorts) EXPECT_EQ((port - stuntest::kPortStepBase) % c.step, 0) << port;
  }
}

TEST_F(NatLabProberTest, RandomPortsGiveTheSmallestGapSeen) {
  RouterOptions router;
  router.randomPorts = true;
  Measurement m = measure(router);
  ASSERT_EQ(m.seenPorts.size(), 3u) << m.output;
  EXPECT_EQ(m.realValueT, smallestGap(m.seenPorts)) << m.output;
  // A gap of 9 is still reported as it is; 10 or more becomes 1.
  EXPECT_EQ(m.valueT, m.realValueT > 9 ? 1 : m.realValueT) << m.output;
}

}  // namespace
