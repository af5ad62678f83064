// The NAT prober on a driven clock against a test server and a test probe
// service on loopback, both answering with literal wire texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "Infra3/TouLog.h"
#include "Net/LinkClock.h"
#include "LinkThrough/MultiStunClient.h"
#include "SimServer.h"
#include "UdpPeer.h"
#include "../infra/progress.h"

using namespace Vornex::Tou;
using linktest::answer200;
using linktest::UdpPeer;

namespace {

std::atomic<uint64_t> gNow{1000000};
uint64_t testNow() { return gNow.load(); }

// Lines the prober logs, as "<level> <text>".
std::vector<std::string> gLog;
// Runs on the prober's thread as it logs each line (while it works).
std::function<void()> gWhileLogging;
void captureLog(const char*, const char*, const char*, int, int level, const char* text) {
  gLog.push_back(std::to_string(level) + " " + text);
  if (gWhileLogging) gWhileLogging();
}
bool logged(const std::string& line) {
  for (const auto& l : gLog)
    if (l == line) return true;
  return false;
}

struct Datagram {
  std::string text;
  uint16_t fromPort = 0;
  uint16_t toPort = 0;
};

std::string fieldOf(const std::string& text, const std::string& name) {
  std::string open = "<" + name + ">";
  size_t start = text.find(open);
  if (start == std::string::npos) return "";
  start += open.size();
  return text.substr(start, text.find("</" + name + ">", start) - start);
}

class ProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLinkClock(&testNow);
    gLog.clear();
    Vornex::Infra::setTouLogCallback(Vornex::Infra::TouLogCallback::fromFunction(&captureLog));
    ASSERT_NE(server.port(), 0);
    // Three consecutive free ports for the probe service.
    for (uint16_t base = 41000; base < 60000 && stun.empty(); base += 97) {
      for (int i = 0; i < 3; ++i) {
        stun.emplace_back(new UdpPeer(static_cast<uint16_t>(base + i)));
        if (stun.back()->port() == 0) {
          stun.clear();
          break;
        }
      }
    }
    ASSERT_EQ(stun.size(), 3u);
    stunBase = stun[0]->port();
    prober.reset(new CMultiStunClient(false));
  }
  void TearDown() override {
    gWhileLogging = nullptr;
    prober.reset();
    setLinkClock(nullptr);
    Vornex::Infra::setTouLogCallback(Vornex::Infra::TouLogCallback());
  }

  void start(const std::string& clientType = "pc") {
    P2PServerInfo info;
    info.svrAddr = "127.0.0.1";
    info.svrPort = server.port();
    info.clienType = clientType;
    prober->setServerInfo(info);
  }
  void step(uint64_t ms) {
    gNow += ms;
    prober->tick(gNow.load());
  }
  std::vector<Datagram> drain(UdpPeer& peer) {
    std::vector<Datagram> out;
    Datagram d;
    while (peer.receive(d.text, d.fromPort)) {
      d.toPort = peer.port();
      out.push_back(d);
    }
    return out;
  }
  std::vector<Datagram> drainProbes() {
    std::vector<Datagram> out;
    for (auto& peer : stun)
      for (auto& d : drain(*peer)) out.push_back(d);
    return out;
  }
  std::string serverAnswer(int count, const std::string& extra = "") {
    return answer200("<STUN>127.0.0.1:" + std::to_string(stunBase) + "</STUN><PortNum>" +
                     std::to_string(count) + "</PortNum>" + extra);
  }
  // Query, answer, and the first probes of the cycle.
  std::vector<Datagram> toFirstProbes(int count, const std::string& extra = "") {
    step(0);
    auto queries = drain(server);
    EXPECT_EQ(queries.size(), 1u);
    if (queries.empty()) return {};
    server.sendTo(serverAnswer(count, extra), queries[0].fromPort);
    step(10);  // answer taken: state 3
    step(10);  // probes out
    return drainProbes();
  }
  void answerProbe(const Datagram& probe, int mappedPort) {
    UdpPeer* peer = stun[probe.toPort - stunBase].get();
    peer->sendTo(answer200("<ip>203.0.113.1</ip><port>" + std::to_string(mappedPort) +
                           "</port><seq>" + fieldOf(probe.text, "seq") + "</seq>"),
                 probe.fromPort);
  }

  UdpPeer server;
  std::vector<std::unique_ptr<UdpPeer>> stun;
  uint16_t stunBase = 0;
  std::unique_ptr<CMultiStunClient> prober;
};

TEST_F(ProberTest, UnansweredQueriesBackOffToEveryFiveMinutes) {
  start();
  std::vector<uint64_t> sent;
  const uint64_t begin = gNow.load();
  for (uint64_t t = 0; t <= 1500000; t += 100) {
    step(t == 0 ? 0 : 100);
    for (auto& d : drain(server)) {
      EXPECT_EQ(d.text, "ZUVUZ /online/stun HTTP/1.1\r\nX-ToUType: pc\r\n\r\n");
      sent.push_back(gNow.load() - begin);
    }
  }
  const uint64_t expected[] = {1000,   2000,   4000,   8000,   16000,  32000,
                               64000,  128000, 256000, 300000, 300000};
  ASSERT_GE(sent.size(), 12u);
  EXPECT_EQ(sent[0], 0u);
  for (size_t i = 0; i < 11; ++i) {
    uint64_t gap = sent[i + 1] - sent[i];
    // One tick notices the deadline, the next sends.
    EXPECT_GT(gap, expected[i]) << "gap " << i;
    EXPECT_LE(gap, expected[i] + 200) << "gap " << i;
  }
  EXPECT_EQ(prober->stateForTest(), multiStunWaitServer);
}

TEST_F(ProberTest, ProbesGoToEachPortWithConsecutiveSequenceNumbers) {
  start();
  auto probes = toFirstProbes(3);
  ASSERT_EQ(probes.size(), 3u);
  uint32_t base = static_cast<uint32_t>(std::stoul(fieldOf(probes[0].text, "seq")));
  for (size_t i = 0; i < probes.size(); ++i) {
    const std::string& text = probes[i].text;
    EXPECT_EQ(probes[i].toPort, stunBase + i);
    EXPECT_EQ(probes[i].fromPort, prober->localPortForTest());
    EXPECT_EQ(text.rfind("ZUVUZ /p2p/stun/probe HTTP/1.1\r\nX-ToUType: pc\r\nContent-Type: \r\n"
                         "Content-Length: ", 0), 0u)
        << text;
    EXPECT_EQ(fieldOf(text, "seq"), std::to_string(base + i));
    EXPECT_EQ(fieldOf(text, "replaceHost"), "0");
    EXPECT_EQ(fieldOf(text, "replacePort"), "0");
  }
  EXPECT_EQ(prober->stateForTest(), multiStunWaitProbe);
}

TEST_F(ProberTest, ValueTFromTheMappedPorts) {
  struct Case {
    std::vector<int> mapped;
    int valueT;
    int realValueT;
  } cases[] = {{{40005, 40001, 40003}, 2, 2}, {{40001, 40021}, 1, 20}, {{40001, 40001}, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.realValueT);
    prober.reset(new CMultiStunClient(false));
    gLog.clear();
    EXPECT_EQ(prober->getRealValueT(), natValueTUnknown);
    start();
    auto probes = toFirstProbes(static_cast<int>(c.mapped.size()));
    ASSERT_EQ(probes.size(), c.mapped.size());
    for (size_t i = 0; i < probes.size(); ++i) answerProbe(probes[i], c.mapped[i]);
    EXPECT_EQ(prober->waitNatInfo(0), 1);
    step(10);  // the last answer sets state 5, and the same tick calculates
    EXPECT_EQ(prober->stateForTest(), multiStunWaitRecheck);
    EXPECT_EQ(prober->getValueT(), c.valueT);
    EXPECT_EQ(prober->getRealValueT(), c.realValueT);
    EXPECT_EQ(logged("2 so difficult NAT, set valueT[20] to 1\n"), c.realValueT == 20);
    EXPECT_EQ(prober->waitNatInfo(500), c.valueT);  // first result in: no wait
  }
}

// Whoever sees the real step of a result sees that result's valueT too:
// linkcheck waits for the real step to be known, then reads valueT. Looked
// at while the prober logs a recheck's result (a step of 20 after one of 2).
TEST_F(ProberTest, ValueTIsInPlaceWheneverItsRealStepIsSeen) {
  start();
  auto probes = toFirstProbes(2);
  ASSERT_EQ(probes.size(), 2u);
  const uint64_t cycleStart = gNow.load() - 10;
  answerProbe(probes[0], 40001);
  answerProbe(probes[1], 40003);
  step(10);
  ASSERT_EQ(prober->getRealValueT(), 2);
  ASSERT_EQ(prober->getValueT(), 2);
  while (gNow.load() < cycleStart + 180000) step(1000);
  step(10);
  step(10);
  auto next = drainProbes();
  ASSERT_EQ(next.size(), 2u);
  answerProbe(next[0], 40001);
  answerProbe(next[1], 40021);
  std::vector<std::pair<int, int>> seen;  // real step, valueT
  gWhileLogging = [&] { seen.emplace_back(prober->getRealValueT(), prober->getValueT()); };
  step(10);
  gWhileLogging = nullptr;
  ASSERT_TRUE(logged("2 so difficult NAT, set valueT[20] to 1\n"));
  for (const auto& pair : seen)
    EXPECT_EQ(pair.second, pair.first > 9 ? 1 : pair.first) << "real step " << pair.first;
  EXPECT_EQ(prober->getRealValueT(), 20);
  EXPECT_EQ(prober->getValueT(), 1);
}

TEST_F(ProberTest, OneAnswerOnlyLeavesTheResultAndRetriesNextCycle) {
  start();
  auto probes = toFirstProbes(2);
  ASSERT_EQ(probes.size(), 2u);
  const uint64_t cycleStart = gNow.load() - 10;  // the server answer was taken 10 ms ago
  answerProbe(probes[0], 40001);
  step(10);
  EXPECT_EQ(prober->stateForTest(), multiStunWaitProbe);
  // The unanswered probe is sent again with the same number from the same socket.
  std::vector<Datagram> resent;
  while (gNow.load() < cycleStart + 3000) {
    step(50);
    for (auto& d : drainProbes()) resent.push_back(d);
  }
  ASSERT_GE(resent.size(), 2u);
  for (auto& d : resent) {
    EXPECT_EQ(d.toPort, probes[1].toPort);
    EXPECT_EQ(fieldOf(d.text, "seq"), fieldOf(probes[1].text, "seq"));
    EXPECT_EQ(d.fromPort, probes[1].fromPort);
  }
  step(100);  // past 3000 ms: "Http stun timeout"
  step(10);
  drainProbes();
  EXPECT_TRUE(logged("1 Http stun timeout\n"));
  EXPECT_EQ(prober->stateForTest(), multiStunWaitRecheck);
  EXPECT_EQ(prober->getValueT(), 1);
  EXPECT_EQ(prober->getRealValueT(), natValueTUnknown);
  // The next cycle starts 180 s after this one began, with new numbers.
  while (gNow.load() < cycleStart + 179000) step(1000);
  while (gNow.load() < cycleStart + 180000) step(10);
  EXPECT_TRUE(drainProbes().empty());
  step(10);  // exactly 180 s after the cycle began: not yet
  EXPECT_TRUE(drainProbes().empty());
  step(10);  // a new cycle
  step(10);  // its probes
  auto next = drainProbes();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_NE(fieldOf(next[0].text, "seq"), fieldOf(probes[0].text, "seq"));
}

TEST_F(ProberTest, CheckSpaceAboveSixtySecondsSetsTheInterval) {
  start();
  toFirstProbes(2, "<CheckSpace>60</CheckSpace>");
  EXPECT_EQ(prober->checkIntervalForTest(), 180000u);
  struct Case {
    const char* extra;
    uint32_t interval;
  } cases[] = {{"<CheckSpace>61</CheckSpace>", 61000},
               {"", 61000},
               {"<CheckSpace>4294968</CheckSpace>", 61000},  // ms past 32 bits: absent
               {"<CheckSpace>-5</CheckSpace>", 61000}};
  for (const Case& c : cases) {
    start();
    toFirstProbes(2, c.extra);
    EXPECT_EQ(prober->checkIntervalForTest(), c.interval) << c.extra;
  }
}

TEST_F(ProberTest, UnusableOrMisplacedServerAnswersAreDropped) {
  struct Case {
    const char* name;
    std::string answer;
    bool fromOtherPort;
  } cases[] = {
      {"PortNum 100000", answer200("<STUN>127.0.0.1:3478</STUN><PortNum>100000</PortNum>"), false},
      {"PortNum 257", answer200("<STUN>127.0.0.1:3478</STUN><PortNum>257</PortNum>"), false},
      {"past 65535", answer200("<STUN>127.0.0.1:65534</STUN><PortNum>3</PortNum>"), false},
      {"STUN port 99999", answer200("<STUN>127.0.0.1:99999</STUN><PortNum>3</PortNum>"), false},
      {"STUN port 0", answer200("<STUN>127.0.0.1:0</STUN><PortNum>3</PortNum>"), false},
      {"STUN ends with colon", answer200("<STUN>127.0.0.1:</STUN><PortNum>3</PortNum>"), false},
      {"no PortNum", answer200("<STUN>127.0.0.1:3478</STUN>"), false},
      {"status 404", "HTTP/1.1 404 Not Found\r\n\r\n", false},
      {"from another port", serverAnswer(3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    step(0);
    auto queries = drain(server);
    ASSERT_EQ(queries.size(), 1u);
    if (c.fromOtherPort) {
      UdpPeer other;
      other.sendTo(c.answer, queries[0].fromPort);
    } else {
      server.sendTo(c.answer, queries[0].fromPort);
    }
    step(10);
    EXPECT_EQ(prober->stateForTest(), multiStunWaitServer);
  }
}

TEST_F(ProberTest, ServerAnswerWhileProbingAndStrayProbeAnswersAreDropped) {
  start();
  auto probes = toFirstProbes(3);
  ASSERT_EQ(probes.size(), 3u);
  const uint16_t local = prober->localPortForTest();
  // A second server answer with one port only: dropped in state 4.
  server.sendTo(answer200("<STUN>127.0.0.1:" + std::to_string(stunBase) +
                          "</STUN><PortNum>1</PortNum>"),
                local);
  // A probe answer from a port that was not probed.
  UdpPeer stray;
  stray.sendTo(answer200("<ip>1.2.3.4</ip><port>40000</port><seq>" +
                         fieldOf(probes[0].text, "seq") + "</seq>"),
               local);
  // A port outside 1..65535.
  stun[0]->sendTo(answer200("<ip>1.2.3.4</ip><port>70000</port><seq>" +
                            fieldOf(probes[0].text, "seq") + "</seq>"),
                  local);
  step(10);
  EXPECT_EQ(prober->stateForTest(), multiStunWaitProbe);
  answerProbe(probes[0], 40010);
  answerProbe(probes[0], 40020);  // already answered: adds nothing
  answerProbe(probes[1], 40013);
  answerProbe(probes[2], 40016);
  step(10);
  step(10);
  EXPECT_EQ(prober->getRealValueT(), 3);
  EXPECT_EQ(prober->getValueT(), 3);
}

TEST_F(ProberTest, ClientTypeThatMayNotStandInAHeaderSendsNothing) {
  start("pc\r\nX-Evil: 1");
  step(0);
  EXPECT_TRUE(drain(server).empty());
}

TEST_F(ProberTest, RequestsAreAnsweredOneEveryTwoMinutesInKeyOrder) {
  struct Record {
    std::vector<int> answered;
    void seven() { answered.push_back(7); }
    void three() { answered.push_back(3); }
    void five() { answered.push_back(5); }
    void nine() { answered.push_back(9); }
  } record;
  auto seven = NatInfoRequest::fromMember<&Record::seven>(&record);
  auto three = NatInfoRequest::fromMember<&Record::three>(&record);
  auto five = NatInfoRequest::fromMember<&Record::five>(&record);
  auto nine = NatInfoRequest::fromMember<&Record::nine>(&record);
  EXPECT_TRUE(prober->addRequest(7, seven));
  EXPECT_TRUE(prober->addRequest(3, three));
  EXPECT_TRUE(prober->addRequest(5, five));
  EXPECT_TRUE(prober->addRequest(9, nine));
  EXPECT_FALSE(prober->addRequest(5, nine));
  prober->removeRequest(nine);
  step(10);
  EXPECT_EQ(record.answered, (std::vector<int>{3}));
  step(120000);  // not yet: exactly 120 s
  EXPECT_EQ(record.answered, (std::vector<int>{3}));
  step(1);
  EXPECT_EQ(record.answered, (std::vector<int>{3, 5}));
  step(120001);
  step(120001);
  step(120001);
  EXPECT_EQ(record.answered, (std::vector<int>{3, 5, 7}));
}

TEST_F(ProberTest, ScriptedSimServerAnswerIsDroppedThenTheNormalOneTaken) {
  sim::SimServer platform;
  sim::SimConfig config;
  config.stun = "127.0.0.1:" + std::to_string(stunBase);
  config.stunPorts = "3";
  config.checkSpace = "61";
  std::string error;
  ASSERT_TRUE(platform.start(config, error)) << error;
  ASSERT_TRUE(platform.addRule("stun-info#1:status:200:STUN=127.0.0.1:99999:PortNum=3", error))
      << error;
  P2PServerInfo info;
  info.svrAddr = "127.0.0.1";
  info.svrPort = platform.port();
  info.clienType = "pc";
  prober->setServerInfo(info);
  // The server records a query and sends its answer under one lock, so the
  // answer is on the prober's socket once the record is seen (loopback);
  // only a server that stands still fails the wait.
  auto exchange = [&](size_t records) {
    ASSERT_TRUE(platform.waitForRecords(records, testsupport::kNoProgressMs));
    step(10);
  };
  step(0);
  exchange(1);
  EXPECT_EQ(prober->stateForTest(), multiStunWaitServer);  // port 99999: unusable
  step(1000);
  step(1);  // past the first second: query again
  step(10);
  exchange(2);  // the answer is taken and, in the same tick, the probes go out
  EXPECT_EQ(prober->stateForTest(), multiStunWaitProbe);
  EXPECT_EQ(prober->checkIntervalForTest(), 61000u);
  auto records = platform.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].word, "stun-info");
  EXPECT_EQ(records[1].text, "ZUVUZ /online/stun HTTP/1.1\r\nX-ToUType: pc\r\n\r\n");
  EXPECT_EQ(drainProbes().size(), 3u);
}

// A prober that sleeps from one due time to the next (ticks at least 10 ms
// apart, as its thread does) keeps every deadline of a cycle: the query's
// back-off, the probe resent after a second, the cycle's 3 s budget, the
// recheck 180 s after the cycle began and the requests' two minutes.
TEST_F(ProberTest, TicksAtTheDueTimesKeepEveryDeadline) {
  EXPECT_EQ(prober->nextDueMs(gNow.load()), UINT64_MAX) << "idle, nothing queued";
  auto sleepToDue = [&] {
    const uint64_t due = prober->nextDueMs(gNow.load());
    step(due <= gNow.load() + 10 ? 10 : due - gNow.load());
  };
  start();
  EXPECT_EQ(prober->nextDueMs(gNow.load()), gNow.load()) << "a query to send";
  step(0);
  const uint64_t queried = gNow.load();
  ASSERT_EQ(drain(server).size(), 1u);
  EXPECT_EQ(prober->nextDueMs(gNow.load()), queried + 1001);
  sleepToDue();  // the deadline passed
  sleepToDue();  // the query again
  auto again = drain(server);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(gNow.load() - queried, 1011u);

  // Loopback delivers at once: the next tick takes the answer and starts the cycle.
  server.sendTo(serverAnswer(2), again[0].fromPort);
  step(10);
  const uint64_t cycleStart = gNow.load();
  auto probes = drainProbes();
  if (probes.empty()) {
    step(10);
    probes = drainProbes();
  }
  const uint64_t probesAt = gNow.load();
  ASSERT_EQ(probes.size(), 2u);
  answerProbe(probes[0], 40001);
  // Only the due times from here: the unanswered probe is sent again each
  // second, the cycle ends by its budget, the next one starts after 180 s.
  std::vector<uint64_t> resentAt;
  int ticks = 0;
  while (prober->stateForTest() != multiStunWaitRecheck && ticks++ < 20) {
    sleepToDue();
    resentAt.insert(resentAt.end(), drainProbes().size(), gNow.load());
  }
  EXPECT_EQ(prober->stateForTest(), multiStunWaitRecheck);
  EXPECT_LE(ticks, 6) << "ticks only at the due times";
  EXPECT_TRUE(logged("1 Http stun timeout\n"));
  ASSERT_GE(resentAt.size(), 2u);
  EXPECT_EQ(resentAt[0], probesAt + 1011);  // the tick after the second, then sent
  EXPECT_EQ(prober->nextDueMs(gNow.load()), cycleStart + 180001);
  sleepToDue();
  sleepToDue();
  EXPECT_EQ(drainProbes().size(), 2u) << "the next cycle at the first tick after 180 s";

  struct Record {
    int answered = 0;
    void answer() { ++answered; }
  } record;
  prober->addRequest(1, NatInfoRequest::fromMember<&Record::answer>(&record));
  prober->addRequest(2, NatInfoRequest::fromMember<&Record::answer>(&record));
  EXPECT_EQ(prober->nextDueMs(gNow.load()), gNow.load()) << "a request to answer";
  step(10);
  const uint64_t firstAnswer = gNow.load();
  EXPECT_EQ(record.answered, 1);
  for (ticks = 0; record.answered < 2 && ticks < 40; ++ticks) sleepToDue();
  EXPECT_EQ(record.answered, 2);
  EXPECT_EQ(gNow.load() - firstAnswer, 120001u) << "the second request at the first tick after two minutes";
  drainProbes();
}

// The thread itself: with nothing due it sleeps through a quiet span (30 of
// the old 10 ms ticks), and a request or a server wakes it.
TEST(ProberWaitTest, AnIdleProberSleepsUntilARequestOrAServerWakesIt) {
  CMultiStunClient prober(true);
  const auto settled = [&] {
    uint64_t last;
    do {
      last = prober.ticksForTest();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (prober.ticksForTest() != last || last == 0);
    return last;
  };
  const uint64_t quiet = settled();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(prober.ticksForTest(), quiet + 1) << "ticks while nothing was due";

  std::atomic<int> answered{0};
  struct Record {
    std::atomic<int>* count;
    void answer() { count->fetch_add(1); }
  } record{&answered};
  ASSERT_TRUE(prober.addRequest(1, NatInfoRequest::fromMember<&Record::answer>(&record)));
  for (int i = 0; i < 2000 && (answered.load() == 0 || prober.wakeUpsForTest() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(answered.load(), 1);
  EXPECT_GE(prober.wakeUpsForTest(), 1u) << "the request ended the sleep";

  UdpPeer server;
  P2PServerInfo info;
  info.svrAddr = "127.0.0.1";
  info.svrPort = server.port();
  info.clienType = "pc";
  const uint64_t wakeUps = prober.wakeUpsForTest();
  prober.setServerInfo(info);
  std::string query;
  uint16_t from = 0;
  for (int i = 0; i < 2000 && !server.receive(query, from); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(query, "ZUVUZ /online/stun HTTP/1.1\r\nX-ToUType: pc\r\n\r\n");
  for (int i = 0; i < 2000 && prober.wakeUpsForTest() == wakeUps; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(prober.wakeUpsForTest(), wakeUps) << "the new server ended the sleep";
}

TEST(ProberWaitTest, WithoutAServerWaitReturnsOneAndStaysIdle) {
  CMultiStunClient prober(true);
  EXPECT_EQ(prober.waitNatInfo(500), 1);
  EXPECT_EQ(prober.stateForTest(), multiStunIdle);
}

}  // namespace
