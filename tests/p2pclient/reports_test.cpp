// Report records: which members each record writes, the sink's two
// callbacks, the text tables, and the statistics record left out below 1.0.
#include <gtest/gtest.h>

#include <json/value.h>

#include <string>
#include <vector>

#include "Client/ReportRecords.h"
#include "P2PSDK/JsonAdapter.h"

namespace {

using namespace Vornex::Tou;

// The callbacks are plain functions without a context argument, so what they receive is kept in
// globals. The ICE texts have their own list to show which text callback a report went to.
std::vector<Json::Value> gValues;
std::vector<std::string> gTexts;
std::vector<std::string> gIceTexts;

void onValue(const Json::Value& value) { gValues.push_back(value); }
// Copies by the given length and so does not depend on a terminator.
void onText(const char* text, uint32_t length) { gTexts.emplace_back(text, length); }
void onIceText(const char* text, uint32_t length) { gIceTexts.emplace_back(text, length); }

// The report sink is shared by the process. SetUp opens everything, tests call arm() again for a
// narrower setting, and TearDown leaves empty callbacks so that later reports do not reach this
// file's functions.
class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override { arm(true, true, true, true); }
  void TearDown() override {
    setReportSinkForTest(false, false, ReportValueCallback(), ReportTextCallback(),
                         ReportTextCallback());
  }
  // Empties the three lists before installing the sink, so what a test finds there was delivered
  // since its last arm(). The ICE text callback is installed even with the ice switch off, which
  // lets a test prove that the switch alone stops the report.
  static void arm(bool operation, bool ice, bool value, bool text) {
    gValues.clear();
    gTexts.clear();
    gIceTexts.clear();
    setReportSinkForTest(operation, ice,
                         value ? ReportValueCallback::fromFunction(&onValue) : ReportValueCallback(),
                         text ? ReportTextCallback::fromFunction(&onText) : ReportTextCallback(),
                         ReportTextCallback::fromFunction(&onIceText));
  }
  // The "log" object of the single report delivered, parsed back from its text.
  static Json::Value onlyLog(const char* type) {
    // ASSERT macros return void and cannot be used in a function that returns a value, hence the
    // EXPECT followed by a return of its own.
    EXPECT_EQ(1u, gTexts.size());
    if (gTexts.size() != 1) return Json::Value();
    Json::Value parsed;
    EXPECT_TRUE(readJsonText(gTexts[0], parsed));
    EXPECT_EQ(type, parsed["type"].asString());
    // Needs both callbacks armed, since at(0) throws on an empty list. The equality shows that the
    // value and the text carry the same report.
    EXPECT_EQ(parsed, gValues.at(0));
    return parsed["log"];
  }
  // Besides listing the names it checks that the values are JSON strings, numbers included.
  // Several tests call it just for that check and drop the result.
  static std::vector<std::string> members(const Json::Value& object) {
    std::vector<std::string> names = object.getMemberNames();
    for (const std::string& name : names)
      EXPECT_TRUE(object[name].isString()) << name << " is not a JSON string";
    return names;
  }
};

bool has(const Json::Value& object, const char* name) { return object.isMember(name); }

// What is unset is left out, not written as zero: session 0, start time 0 (no cost) and an empty
// did. The code 20100 counts as success and has no res; other codes here, even the negative one,
// give "fail".
TEST_F(ReportsTest, OperationPresenceTable) {
  struct Case {
    int errCode;
    uint32_t session;
    uint64_t start;
    int linkType;
    std::string did;
    bool res, sessionMember, cost, linkTypeMember, didMember;
  } cases[] = {
      {20100, 0, 0, 5, "", false, false, false, false, false},
      {20101, 7, 1, 1, "abc", true, true, true, true, true},
      {-3, 0, 1, 0, "", true, false, true, true, false},
  };
  for (const Case& c : cases) {
    // Arming in every pass clears the previous case's report, as onlyLog accepts exactly one.
    arm(true, false, true, true);
    CReportOperation record;
    record.op = "p2p";
    record.errCode = c.errCode;
    record.session = c.session;
    record.startTimeMs = c.start;
    record.linkType = c.linkType;
    record.did = c.did;
    record.report();
    Json::Value log = onlyLog("P2POperation");
    members(log);
    EXPECT_EQ(c.res, has(log, "res")) << c.errCode;
    EXPECT_EQ(c.sessionMember, has(log, "session"));
    EXPECT_EQ(c.cost, has(log, "cost"));
    EXPECT_EQ(c.linkTypeMember, has(log, "linkType"));
    EXPECT_EQ(c.didMember, has(log, "did"));
    EXPECT_EQ(std::to_string(c.errCode), log["errCode"].asString());
    EXPECT_TRUE(has(log, "time") && has(log, "errInfo") && has(log, "op"));
    if (c.res) {
      EXPECT_EQ("fail", log["res"].asString());
    }
    if (c.sessionMember) {
      EXPECT_EQ("7", log["session"].asString());
    }
    if (c.linkTypeMember) {
      // Link type 0 is a real value, "local", and is written; 5 is the one that leaves the member
      // out.
      EXPECT_EQ(c.linkType == 1 ? "p2p" : "local", log["linkType"].asString());
    }
  }
}

// Two codes count as success here, 20210 and 20200, so neither writes res.
TEST_F(ReportsTest, ApiPresenceTable) {
  struct Case {
    int errCode;
    std::string ip, peerIp, relayHost;
    bool res;
  } cases[] = {
      {20210, "", "", "", false},
      {20200, "10.0.0.1", "", "r", false},
      {20204, "", "10.0.0.2", "", true},
  };
  for (const Case& c : cases) {
    arm(true, false, true, true);
    CReportP2pApi record;
    record.api = "serveronline";
    record.errCode = c.errCode;
    record.ip = c.ip;
    record.peerIp = c.peerIp;
    record.relayHost = c.relayHost;
    record.report();
    Json::Value log = onlyLog("p2papi");
    members(log);
    EXPECT_EQ(c.res, has(log, "res"));
    // These four members depend on ip alone: an empty ip removes the whole group. The peer group
    // below follows peerIp in the same way.
    for (const char* name : {"ip", "version", "sVersion", "valueT"})
      EXPECT_EQ(!c.ip.empty(), has(log, name)) << name;
    for (const char* name : {"peerIp", "peerVersion", "peerSVersion", "peerValueT"})
      EXPECT_EQ(!c.peerIp.empty(), has(log, name)) << name;
    EXPECT_EQ(!c.relayHost.empty(), has(log, "relayHost"));
    EXPECT_FALSE(has(log, "cost"));
    EXPECT_TRUE(has(log, "id") && has(log, "detail") && has(log, "time"));
    if (!c.ip.empty()) {
      // 2^28 - 1. The test does not set it, so the number comes from the record itself.
      EXPECT_EQ("268435455", log["valueT"].asString());
    }
  }
}

// Status 7 and link type 5 drop their members, while other values without a name, 9 and 8, are
// written as "unknown". The text tables also give "unknown" for 7 and 5, so the record must test
// for these two before it asks for the text.
TEST_F(ReportsTest, SessionPresenceTable) {
  struct Case {
    int status, linkType, errCode;
    const char* statusText;
    const char* linkText;
    bool res;
  } cases[] = {
      {7, 5, 20400, nullptr, nullptr, false},
      {5, 3, 20405, "conn", "tcprelay", true},
      {9, 8, 20400, "unknown", "unknown", false},
  };
  // Session reports need no switch: turn the operation switch off.
  for (const Case& c : cases) {
    arm(false, false, true, true);
    CReportSessionInfo record;
    // Larger than a signed 32-bit integer can hold (2147483647), so a signed conversion would
    // print a negative number.
    record.session = 4000000000u;
    record.status = c.status;
    record.linkType = c.linkType;
    record.errCode = c.errCode;
    record.level = 7;
    record.report();
    Json::Value log = onlyLog("P2PSessionInfo");
    members(log);
    EXPECT_EQ(c.statusText != nullptr, has(log, "status"));
    EXPECT_EQ(c.linkText != nullptr, has(log, "linkType"));
    if (c.statusText) {
      EXPECT_EQ(c.statusText, log["status"].asString());
    }
    if (c.linkText) {
      EXPECT_EQ(c.linkText, log["linkType"].asString());
    }
    EXPECT_EQ(c.res, has(log, "res"));
    EXPECT_EQ("4000000000", log["session"].asString());
    EXPECT_EQ("debug", log["level"].asString());
    EXPECT_FALSE(has(log, "p2pid") || has(log, "did"));
  }
}

// The averages are tested one by one, not added: 0.5 and 0.9 make 1.4, yet the record is skipped.
// In the second record 1.0 in one direction is enough to send it.
TEST_F(ReportsTest, StatisticsBelowOneSkippedAndRatesTruncated) {
  CReportStat quiet;
  quiet.avgSendRate = 0.5;
  quiet.avgRecvRate = 0.9;
  quiet.report();
  EXPECT_TRUE(gValues.empty() && gTexts.empty());

  CReportStat busy;
  busy.avgRecvRate = 1.0;
  busy.sendRate = 12.9;
  // 2^40 does not fit in 32 bits, so a narrowed value would show up in the text.
  busy.delayTime = 1ull << 40;
  busy.report();
  Json::Value log = onlyLog("P2PPTCPInfo");
  EXPECT_EQ(25u, members(log).size());  // every member but "did"
  // Unlike in the session record, an empty p2pid and an unset link type are still written here.
  EXPECT_EQ("", log["p2pid"].asString());
  EXPECT_EQ("unknown", log["linkType"].asString());
  EXPECT_EQ("12", log["sendRate"].asString());
  EXPECT_EQ("1", log["avgRecvRate"].asString());
  EXPECT_EQ("1099511627776", log["delayTime"].asString());
}

// The callbacks are installed, so only the switches can be what holds the reports back. The
// session record is missing from the list because it ignores them.
TEST_F(ReportsTest, SwitchesOffBuildNothing) {
  arm(false, false, true, true);
  CReportOperation().report();
  CReportP2pApi().report();
  CReportP2pIce().report();
  EXPECT_TRUE(gValues.empty() && gTexts.empty() && gIceTexts.empty());
  EXPECT_FALSE(isIceReportEnabled());
}

TEST_F(ReportsTest, CallbacksAloneAndTogether) {
  struct Case {
    bool value, text;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    // A callback that is not installed must not stop the other one from getting the report.
    arm(true, false, c.value, c.text);
    CReportSessionInfo().report();
    EXPECT_EQ(c.value ? 1u : 0u, gValues.size());
    ASSERT_EQ(c.text ? 1u : 0u, gTexts.size());
    if (c.text) {
      EXPECT_EQ('\n', gTexts[0].back());  // the compact writer's line feed
    }
  }
}

// The members stand at the top level without the "type" and "log" wrapper, so the text is parsed
// here and not through onlyLog. An empty did is written while an empty peerIp is left out, and
// booleans become "1" and "0".
TEST_F(ReportsTest, IceReportIsFlatAndGoesOnlyToItsTextCallback) {
  CReportP2pIce record;
  record.errCode = 5;
  record.localIp = "10.0.0.1";
  record.supportupnp = true;
  record.icecost = 3000000000u;
  record.level = 3;
  record.report();
  EXPECT_TRUE(gValues.empty() && gTexts.empty());
  ASSERT_EQ(1u, gIceTexts.size());
  Json::Value log;
  ASSERT_TRUE(readJsonText(gIceTexts[0], log));
  members(log);
  EXPECT_FALSE(has(log, "type") || has(log, "p2pid") || has(log, "peerIp"));
  EXPECT_TRUE(has(log, "did") && has(log, "useLocalValueT"));
  EXPECT_EQ("p2pice", log["p2ptype"].asString());
  EXPECT_EQ("1", log["supportupnp"].asString());
  EXPECT_EQ("0", log["isupnp"].asString());
  EXPECT_EQ("3000000000", log["icecost"].asString());
  EXPECT_EQ("error", log["level"].asString());
  EXPECT_TRUE(isIceReportEnabled());
}

TEST_F(ReportsTest, TimeIsCalendarMillisecondsThatNeverGoBack) {
  uint64_t before = reportTimeMs();
  for (int i = 0; i < 3; ++i) CReportSessionInfo().report();
  ASSERT_EQ(3u, gValues.size());
  uint64_t last = before;
  for (const Json::Value& report : gValues) {
    uint64_t time = std::stoull(report["log"]["time"].asString());
    // Equal times are allowed, as several reports can fall within the same millisecond.
    EXPECT_GE(time, last);
    last = time;
  }
  // The bound is about 54 years in milliseconds, far more than a count since system start would
  // reach.
  EXPECT_GT(before, 1700000000000ull);  // milliseconds of the calendar, not a counter
}

// Levels outside the named ones, above or below, fall back to "debug", while unknown statuses and
// link types become "unknown".
TEST(ReportTexts, Tables) {
  EXPECT_STREQ("debug", levelToReportText(7));
  EXPECT_STREQ("debug", levelToReportText(-1));
  EXPECT_STREQ("warn", levelToReportText(2));
  EXPECT_STREQ("notfound", sessionStatusToReportText(6));
  EXPECT_STREQ("unknown", sessionStatusToReportText(7));
  EXPECT_STREQ("all", linkTypeToReportText(4));
  EXPECT_STREQ("unknown", linkTypeToReportText(5));
  EXPECT_EQ("-12", intToText(-12));
}

}  // namespace
