// Shared link records and error codes.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "Net/Address.h"
#include "Net/Socket.h"
#include "P2PSDK/LinkThroughParam.h"

#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/ReportStat.h"

using namespace Vornex;
using namespace Vornex::Tou;

TEST(LinkErrors, TextTable) {
  // A code without a text of its own, a gap in the numbering and a negative code all give
  // "unknown", so callers can print the result without checking it for null.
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
  // 5 lies just past the link kinds 0 to 4 that linkTypeToString knows, so an unset record prints
  // as "unknown".
  EXPECT_EQ(5, stat.linkType);
  EXPECT_FALSE(stat.worthReporting());
  // Each rate has to reach 1 by itself: 0.99 and 0.99 are not added up to 1.98.
  stat.avgSendRate = 0.99;
  stat.avgRecvRate = 0.99;
  EXPECT_FALSE(stat.worthReporting());
  stat.avgRecvRate = 1;
  EXPECT_TRUE(stat.worthReporting());
}

TEST(LinkResult, FreshResultHasNoValuesAndNoSocket) {
  LinkThroughResult result;
  // Seven f digits, 268435455: neither -1 nor INT_MAX, so code looking for an unset value must
  // compare with exactly this number.
  EXPECT_EQ(0xfffffff, result.clientValueT);
  EXPECT_EQ(0xfffffff, result.deviceValueT);
  EXPECT_EQ(linkErrSuccess, result.error);
  EXPECT_FALSE(result.socket);
  // Zero is also a valid descriptor number, so whether a result holds a socket is told by its
  // socket pointer and not by this field.
  EXPECT_EQ(0, result.connInfo.fd);
  EXPECT_STREQ("", result.connInfo.remote.ip);
  EXPECT_EQ("0.0.0.0", LinkThroughParam().serverInfo.svrAddr);
}

TEST(LinkResult, CopySharesTheSocketWhichOutlivesTheSource) {
  int fd = -1;
  LinkThroughResult copy;
  {
    LinkThroughResult source;
    source.socket = Memory::SharedPtr<DAZEzaruz::Socket>(new DAZEzaruz::Socket(1));
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    DAZEzaruz::Address local("127.0.0.1", 0);
    ASSERT_EQ(0, source.socket->bind(local));
    // The bare number is kept because it owns nothing: it can be probed after the holders are gone
    // without keeping the socket open.
    fd = source.socket->getFd();
    source.error = linkErrIceFail;
    copy = source;
    EXPECT_EQ(source.socket.get(), copy.socket.get());
  }
  EXPECT_EQ(linkErrIceFail, copy.error);
  EXPECT_NE(-1, fcntl(fd, F_GETFD));  // still open after the source went
  copy = LinkThroughResult();
  // fcntl fails on a closed descriptor. Nothing may open a file between the assignment and this
  // check, as the system could hand out the same number again.
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));  // the last holder closed it
}
