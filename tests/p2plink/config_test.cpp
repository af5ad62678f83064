// The login's option store: every default, the MTU limit of the flag, the
// refusal of invalid ids, and the internal constructor that tools use.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "Proxy/ProxyClientConfig.h"

using Vornex::Tou::CProxyClientConfig;

namespace {

struct OptionCase {
  int id;
  bool flag;
  int expected;
};

TEST(ProxyClientConfig, DefaultsAndFlag) {
  const OptionCase cases[] = {
      {0, false, 1},        {1, false, 1200},     {1, true, 1144},      {2, false, 1},
      {3, false, 1},        {4, false, 4},        {5, false, 524288},   {6, false, 131072},
      {7, false, 65535},    {8, false, 524288},   {9, false, 1},        {10, false, 1},
      {12, false, 1},       {17, false, 524288},  {18, false, 524288},  {19, false, 1},
      {20, false, 0},       {22, false, 262144},  {23, false, 262144},  {24, false, 1},
      {25, false, 1},       {27, false, 10},      {27, true, 10},       {20, true, 0},
  };
  CProxyClientConfig config;
  for (const OptionCase& c : cases)
    EXPECT_EQ(config.getConfig(c.id, c.flag), c.expected) << "option " << c.id << " flag " << c.flag;
}

TEST(ProxyClientConfig, InvalidIdsAreLoggedAndAnswerMinusOne) {
  LogCapture log;
  CProxyClientConfig config;
  for (int id : {11, 13, 14, 15, 16, 21, 26, 28, -1, 1000}) {
    log.clear();
    EXPECT_EQ(config.getConfig(id, false), -1) << id;
    EXPECT_EQ(log.count(1, "Invalid option[" + std::to_string(static_cast<unsigned>(id)) + "].\r\n"), 1u)
        << id;
  }
}

TEST(ProxyClientConfig, ChosenOptionsWithBadEntriesSkipped) {
  LogCapture log;
  // TCP relay on, P2P off, a smaller MTU that the flag leaves alone, and two bad ids.
  CProxyClientConfig config({{20, 1}, {19, 0}, {11, 5}, {1, 1000}, {3, 7}, {99, 1}});
  EXPECT_EQ(config.getConfig(20), 1);
  EXPECT_EQ(config.getConfig(19), 0);
  EXPECT_EQ(config.getConfig(3), 1);  // on/off options answer 0 or 1
  EXPECT_EQ(config.getConfig(1, false), 1000);
  EXPECT_EQ(config.getConfig(1, true), 1000);
  EXPECT_EQ(config.getConfig(9), 1);  // untouched options keep their default
  EXPECT_EQ(log.count(1, "Invalid option[11].\r\n"), 1u);
  EXPECT_EQ(log.count(1, "Invalid option[99].\r\n"), 1u);
}

}  // namespace
