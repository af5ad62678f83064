// The layout itself: each kind's link comes up with linkcheck, and curl
// reaches the device's HTTP server through a plain relay.
#include <gtest/gtest.h>

#include "E2eLab.h"

namespace {

e2e::Programs programs() { return {SIMSERVER_PATH, SIMSTUN_PATH, SIMRELAY_PATH, SIMTCPAGENT_PATH, SIMDEVICE_PATH}; }

TEST(E2eLayout, EachKindsLinkComesUp) {
  std::string reason = e2e::E2eLab::unsupportedReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  for (e2e::Kind kind : {e2e::Kind::p2p, e2e::Kind::udpRelay, e2e::Kind::local, e2e::Kind::tcpRelay}) {
    SCOPED_TRACE(e2e::kindName(kind));
    e2e::E2eLab lab(programs(), e2e::setupFor(kind));
    ASSERT_TRUE(lab.ok()) << lab.error();
    std::string linkKind = kind == e2e::Kind::udpRelay ? "relay" : e2e::kindName(kind);
    std::string command = "ip netns exec " + lab.clientNs() + " env ASAN_OPTIONS=detect_leaks=0 PELLIX_LOCALADDR_IV=" +
                          e2e::E2eLab::kLocalAddrIv + " " LINKCHECK_PATH " --p2p " + lab.serverAddress() +
                          " --device " + e2e::E2eLab::kDeviceKey + " --dev-password " + e2e::E2eLab::kDevPassword +
                          " --user admin --password admin --dev-version 6.7.15 --dev-sversion 1.1.0 --limit-ms 20000";
    if (kind != e2e::Kind::p2p) command += " --kind " + linkKind;
    int code = -1;
    std::string out = stuntest::captureCommand(command + " 2>" + lab.workDir() + "/linkcheck.log", &code);
    std::printf("[ %s ]\n%s", e2e::kindName(kind), out.c_str());
    EXPECT_EQ(0, code) << out << lab.deviceLog();
  }
}

}  // namespace

// The fetch helper and the user-space relay the benchmark compares with:
// curl through socat beside the device gets the file byte-exact, from behind
// the device's router and on its LAN.
TEST(E2eLayout, CurlThroughSocatGetsTheFileByteExact) {
  std::string reason = e2e::E2eLab::unsupportedReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  if (!stuntest::runCommand("command -v socat >/dev/null 2>&1")) GTEST_SKIP() << "socat is not installed";
  for (e2e::Kind kind : {e2e::Kind::p2p, e2e::Kind::local}) {
    SCOPED_TRACE(e2e::kindName(kind));
    e2e::LabSetup setup = e2e::setupFor(kind);
    setup.fileBytes = 1024 * 1024;
    e2e::E2eLab lab(programs(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    const std::string relay = lab.startSocatRelay();
    ASSERT_FALSE(relay.empty());
    e2e::FetchResult got = lab.fetchFrom(relay, 2, 20);
    for (const std::string& line : got.lines) std::printf("[ %s ] %s\n", e2e::kindName(kind), line.c_str());
    EXPECT_TRUE(got.allMatch());
    EXPECT_EQ(2u * setup.fileBytes, got.bytes);
  }
}
