// The layout itself: curl reaches the device's HTTP server through a plain
// relay beside it (the end-to-end test covers each kind's mapped port).
#include <gtest/gtest.h>

#include "E2eLab.h"

namespace {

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
    e2e::E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    const std::string relay = lab.startSocatRelay();
    ASSERT_FALSE(relay.empty());
    e2e::FetchResult got = lab.fetchFrom(relay, 2);
    for (const std::string& line : got.lines) std::printf("[ %s ] %s\n", e2e::kindName(kind), line.c_str());
    EXPECT_TRUE(got.allMatch());
    EXPECT_EQ(2u * setup.fileBytes, got.bytes);
  }
}

}  // namespace
