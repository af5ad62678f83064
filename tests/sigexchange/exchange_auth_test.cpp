// A request refused with 401 is repeated under the server's clock; the
// process-wide clock offset and when its moves are logged.
#include <memory>

#include "LogCapture.h"
#include "P2PSDK/SignalExchange.h"
#include "ServerPacedClock.h"
#include "SimHarness.h"
#include "SimWire.h"
#include "Util/TimeOffset.h"

using namespace Vornex::Tou;

namespace {

class Response401 : public harness::SimFixture {
 protected:
  // An offset left by an earlier test would change the first Created, and with it whether the
  // server refuses it.
  void SetUp() override { CTimeOffset::setOffsetForTest(0); }
  void TearDown() override {
    clock.reset();
    CTimeOffset::setOffsetForTest(0);
  }

  // The server's clock one hour ahead; it refuses a Created more than five
  // minutes off its clock. The exchanges run on the server's pace, so no
  // resend or repeat window runs out before a slow server answers.
  void startSkewedSim() {
    sim::SimConfig config = harness::simConfig(0);
    // The skew is far outside the window of 300 seconds, so a first request stamped with the local
    // clock is certain to get the 401 these tests start from.
    config.dateSkewSeconds = 3600;
    config.createdWindowSeconds = 300;
    startSim(config);
    clock.reset(new harness::ServerPacedClock(server));
  }
  bool probe(QueryResponse& response, int budgetMs) {
    request.url = "/probe/p2psrv";
    request.useWsse = true;
    request.username = "admin";
    request.password = "s3cret";
    return HttpQuery(SocketPtr(), request, "127.0.0.1", server.port(), response, 0, budgetMs);
  }
  QueryRequest request;
  std::unique_ptr<harness::ServerPacedClock> clock;
};

}  // namespace

// Four requests are expected: the first gets the 401, repeats one and two are dropped by the rule,
// and the third is answered. The waits after the repeats are 200 ms, 400 ms and then whatever is
// left of the 3000 ms.
TEST_F(Response401, RepeatCarriesTheServerDateAndWaitsTwoHundredThenFourHundredThenTheRest) {
  startSkewedSim();
  rule("server-probe#2-3:drop");
  QueryResponse response;
  EXPECT_TRUE(probe(response, 3000));
  EXPECT_EQ(200, response.status);

  auto records = server.records();
  ASSERT_EQ(4u, records.size());
  sim::SimMessage first, repeat;
  ASSERT_TRUE(sim::parseRequest(records[0].text, first));
  sim::WsseFields firstWsse, wsse;
  ASSERT_TRUE(sim::parseWsse(*first.header("X-WSSE"), firstWsse));
  std::string serverDate;
  for (size_t i = 1; i < records.size(); ++i) {
    ASSERT_TRUE(sim::parseRequest(records[i].text, repeat));
    ASSERT_TRUE(sim::parseWsse(*repeat.header("X-WSSE"), wsse));
    if (i == 1) serverDate = wsse.created;
    EXPECT_EQ(serverDate, wsse.created) << "every repeat carries the 401's Date";
    EXPECT_EQ(firstWsse.nonce, wsse.nonce);
    // Only Created and the digest may differ from the first request; nonce and CSeq stay. The
    // digest covers Created, so it has to be computed again with the server's date or the server
    // would refuse the repeat.
    EXPECT_EQ(sim::wsseDigest(*sim::dialectTexts(0), wsse, "s3cret"), wsse.digest);
    EXPECT_EQ(*first.header("CSeq"), *repeat.header("CSeq"));
  }
  long long serverSeconds = 0;
  ASSERT_TRUE(sim::readIso(serverDate, serverSeconds));
  EXPECT_LT(std::llabs(serverSeconds - (time(nullptr) + 3600)), 10);
  ASSERT_EQ(4u, clock->sentAt.size());
  // Exact values can be expected because these times come from the paced clock and not from real
  // time.
  EXPECT_EQ(200u, clock->sentAt[2] - clock->sentAt[1]);
  EXPECT_EQ(400u, clock->sentAt[3] - clock->sentAt[2]);
  // The offset is local minus server time, so a server that is an hour ahead gives a negative
  // value.
  EXPECT_NEAR(-3600, CTimeOffset::getOffset(), 10);
}

// A second 401 ends the query instead of starting another round, so two requests are sent and the
// caller sees status 401.
TEST_F(Response401, TheRepeatsAnswerIsWhatTheQueryReports) {
  startSkewedSim();
  rule("server-probe#2:status:401");
  QueryResponse response;
  EXPECT_FALSE(probe(response, 2000));
  EXPECT_EQ(401, response.status);
  EXPECT_EQ(2u, server.records().size());
  EXPECT_NEAR(-3600, CTimeOffset::getOffset(), 10);
}

TEST_F(Response401, NoAnswerToAnyRepeatFailsTheQuery) {
  startSkewedSim();
  // The open range drops the second request and all later ones, which leaves the first request and
  // three unanswered repeats: four records.
  rule("server-probe#2-:drop");
  QueryResponse response;
  EXPECT_FALSE(probe(response, 1000));
  EXPECT_EQ(4u, server.records().size());
}

namespace {
// A clock that stands still makes the "now:" part of the log line predictable.
int64_t fixedNow() { return 1800000000; }
}  // namespace

// What counts is the distance from the previous offset, in either direction, and it must be more
// than 20: from 100 to 121 is logged, from 100 to 80 is not. The new offset is stored in both
// cases.
TEST(TimeOffset, MovesOfMoreThanTwentySecondsAreLogged) {
  CTimeOffset::setClockForTest(&fixedNow);
  struct Case {
    int before;
    int serverBehind;
    bool logged;
  } cases[] = {{0, 20, false}, {0, 21, true}, {0, -20, false}, {0, -21, true}, {100, 121, true},
               {100, 80, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.serverBehind));
    CTimeOffset::setOffsetForTest(c.before);
    LogCapture log;
    // The server's time is built as now minus serverBehind, so local minus server gives back
    // exactly serverBehind.
    EXPECT_TRUE(CTimeOffset::updateOffset(sim::isoUtc(fixedNow() - c.serverBehind).c_str()));
    EXPECT_EQ(c.serverBehind, CTimeOffset::getOffset());
    EXPECT_EQ(c.logged ? 1u : 0u,
              log.count(2, "change offset:" + std::to_string(c.serverBehind) + ", now:1800000000\n"));
  }
  CTimeOffset::setOffsetForTest(7);
  // A date that cannot be read leaves the offset of 7 as it was.
  EXPECT_FALSE(CTimeOffset::updateOffset("not a time"));
  EXPECT_EQ(7, CTimeOffset::getOffset());
  CTimeOffset::setClockForTest(nullptr);
  CTimeOffset::setOffsetForTest(0);
}
