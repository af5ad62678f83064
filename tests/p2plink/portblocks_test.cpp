// The process-wide port blocks of the ICE agent's extra sockets.
#include <gtest/gtest.h>

#include <string>

#include "Client/P2PPortBlocks.h"
#include "LogCapture.h"
#include "P2PSDK/Common.h"

using namespace Vornex::Tou;

namespace {

TEST(PortBlocks, KeyFormat) {
  EXPECT_EQ(portBlockKey("pid@dev1", 80), "pid@dev1_80");
  EXPECT_EQ(portBlockKey("dev", 65535), "dev_65535");
  EXPECT_EQ(portBlockKey(std::string(400, 'k'), 1).size(), 255u);
}

TEST(PortBlocks, FiftyDevicePortsThenNoneAndRepeatsShareTheirBlock) {
  LogCapture log;
  resetPortBlocksForTest();
  for (unsigned i = 0; i < 50; ++i)
    EXPECT_EQ(reservePortBlock("pid@dev" + std::to_string(i), 80, 5000), static_cast<int>(10000 + 200 * i));
  EXPECT_EQ(reservePortBlock("pid@dev50", 80, 5000), 0);
  EXPECT_EQ(reservePortBlock("pid@dev7", 80, 5001), 10000 + 200 * 7);  // a repeated key
  EXPECT_EQ(reservePortBlock("pid@dev7", 81, 5001), 0);  // another port of the device is another key
  // The device key is logged only in its Base64 form.
  EXPECT_FALSE(log.mentions("pid@dev50"));
  EXPECT_EQ(log.count(2, encodeBase64Text("pid@dev50") + "_80 bind port not enough\n"), 1u);
  resetPortBlocksForTest();
}

}  // namespace
