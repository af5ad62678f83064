// Shared link records and error codes.
#include <gtest/gtest.h>

#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/ReportStat.h"

using namespace Vornex::Tou;

TEST(LinkErrors, TextTable) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "success"},
      {1, "fail"},
      {2, "unauthorized"},
      {3, "device offline"},
      {4, "request timeout"},
      {5, "remote close"},
      {6, "unknown"},
      {7, "stun fail"},
      {8, "unknown"},  // ICE thread failure has a code but no text
      {9, "ice fail"},
      {10, "p2pchannel timeout"},
      {11, "relaystart timeout"},
      {12, "relayagent fail"},
      {13, "relayagent timeout"},
      {14, "get relay fail"},
      {15, "get relay timeout"},
      {16, "bind token fail"},
      {17, "bind token timeout"},
      {18, "unknown"},
      {29, "unknown"},
      {33, "unknown"},
      {-1, "unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.text, linkErrorToString(c.code)) << c.code;
}

TEST(ReportStat, FreshRecordIsUnsetAndSkippedUntilARateReachesOne) {
  CReportStat stat;
  EXPECT_EQ(5, stat.linkType);
  EXPECT_FALSE(stat.worthReporting());
  stat.avgSendRate = 0.99;
  stat.avgRecvRate = 0.99;
  EXPECT_FALSE(stat.worthReporting());
  stat.avgRecvRate = 1;
  EXPECT_TRUE(stat.worthReporting());
}
