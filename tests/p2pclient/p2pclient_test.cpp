// The P2P client on loopback against the simulated server: server and device
// online, device information from the server with the 401 repetition,
// refused parameters, the asynchronous path, and the end of a client.
#include <dirent.h>

#include <fstream>

#include "../infra/eventually.h"
#include "ClientHarness.h"
#include "LogCapture.h"
#include "P2PSDK/UdpClient.h"
#include "ServerPacedClock.h"
#include "Util/TimeOffset.h"

using namespace Vornex::Tou;
using clienttest::ApiReports;

namespace {

// The clock is a member of this class, not of the base, so it is destroyed before the inherited
// members. The clock holds on to the server and must go first.
class P2PClientTest : public clienttest::ClientFixture {
 protected:
  // Starts the pieces in the order they depend on each other: the port is known only once the
  // server runs, the US text is built from that port, and the clock paces on the running server
  // before the client is made. The server names itself as US, so it answers both the online query
  // and the device requests. The same dialect must go to the server, the client and record().
  void startWithDevice(const std::string& device, int dialect = 0) {
    sim::SimConfig config = harness::simConfig(dialect);
    config.onlineDevices = {device};
    config.devInfoJson = R"({"name":"cam"})";
    startSim(config);
    server.setUs("127.0.0.1:" + std::to_string(server.port()));
    paced.reset(new harness::ServerPacedClock(server));
    makeClient(dialect);
  }
  // The client's budgets run on exchange time that passes only while the
  // server is idle: a late answer on a busy machine is still in time, and
  // a failed query never falls back to a LAN broadcast on the host.
  std::unique_ptr<harness::ServerPacedClock> paced;
  P2PServerInfo record(int dialect = 0) { return harness::serverRecord(server.port(), dialect); }
};

// Requests of one path word the server received.
std::vector<sim::SimRequest> requestsOf(const sim::SimServer& server, const std::string& word) {
  std::vector<sim::SimRequest> out;
  for (const sim::SimRequest& r : server.records())
    if (r.word == word) out.push_back(r);
  return out;
}

// Looks through the kernel's list of this process's threads and compares their names. Pass the
// name cut to 15 characters, since a longer one can match nothing.
bool threadNamed(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  bool found = false;
  // If the directory could not be opened the loop ends at once and the result is false. A thread
  // that exits between readdir and the open leaves text empty, as does the "." entry, and neither
  // matches a real name.
  while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    found = found || text == name;
  }
  if (tasks) closedir(tasks);
  return found;
}

}  // namespace

// An online server must produce no API report at all. A 404 and silence share the code 20203,
// while a 401 has its own, 20204.
TEST_F(P2PClientTest, ServerOnlineByProbeStatus) {
  harness::installKeys();
  struct Case {
    const char* rule;
    bool online;
    const char* report;
  } cases[] = {
      {nullptr, true, nullptr},
      {"server-probe#1-:status:404", false, "serveronline:20203"},
      {"server-probe#1-:status:401", false, "serveronline:20204"},
      {"server-probe#1-:drop", false, "serveronline:20203"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule ? c.rule : "no rule");
    sim::SimServer probed;
    std::string error;
    ASSERT_TRUE(probed.start(harness::simConfig(0), error)) << error;
    if (c.rule) {
      ASSERT_TRUE(probed.addRule(c.rule, error)) << error;
    }
    // This local clock hides the fixture's member of the same name, which stays empty here. Being
    // declared after the server, it is destroyed before it at the end of the pass, so the next
    // case installs its clock with the old one gone.
    harness::ServerPacedClock paced(probed);
    // One client serves all the cases. That works because the server's port travels in the record
    // of the call, not in the client.
    if (!client) makeClient();
    ApiReports reports;
    EXPECT_EQ(c.online, client->isServerOnline(harness::serverRecord(probed.port(), 0), 400));
    std::vector<std::string> expected;
    if (c.report) expected.push_back(c.report);
    EXPECT_EQ(expected, reports.taken());
  }
}

// The check has two steps: the online query (server-info) goes to the first server, whose answer
// carries the US text, and the device probe then goes to the address in that text. The rows break
// one step at a time, and the log line tells apart rows that share a result.
TEST_F(P2PClientTest, DeviceOnlineTable) {
  // A second server plays the device's US server where the US text names it.
  struct Case {
    const char* name;
    const char* us;        // "" keeps the first server as US
    const char* rule;      // on the first server
    const char* usServer;  // "ip:port" of a second server, or null
    // As the rows use it: 3 is online, 2 is offline, 4 means no verdict was reached (no answer or
    // an unusable US text), and 0 means the first server refused the login.
    int result;
    const char* report;
    const char* logLine;
  } cases[] = {
      {"online", "", nullptr, nullptr, 3, nullptr, "device is online"},
      {"offline: 404 on the probe", "", "device-probe:status:404", nullptr, 2,
       "deviceonline:20205", "device is offline"},
      {"probe not answered", "", "device-probe:drop", nullptr, 4, "deviceonline:20203",
       "request fail, resp code:0"},
      {"401 on the online query", "", "server-info:status:401", nullptr, 0, "p2psrv:20204",
       "server auth fail"},
      {"403 on the online query", "", "server-info:status:403", nullptr, 0, "p2psrv:20204",
       "server auth fail"},
      {"online query not answered", "", "server-info:drop", nullptr, 4, nullptr,
       "device info online p2psrv fail"},
      {"US with host and port", "127.0.0.2:6000", nullptr, "127.0.0.2:6000", 3, nullptr,
       "device is online"},
      {"US with port only", ":6000", nullptr, "127.0.0.1:6000", 3, nullptr, "device is online"},
      {"US without port", "127.0.0.2", nullptr, nullptr, 4, nullptr, "invalid us["},
      {"US port past 65535", ":70000", nullptr, nullptr, 4, nullptr, "invalid us["},
  };
  harness::installKeys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    sim::SimServer first;
    sim::SimConfig config = harness::simConfig(0);
    config.onlineDevices = {"d1"};
    std::string error;
    ASSERT_TRUE(first.start(config, error)) << error;
    // An empty us tests as '\0' here, so the first server's own address is used and one server
    // handles both steps.
    first.setUs(*c.us ? c.us : "127.0.0.1:" + std::to_string(first.port()));
    if (c.rule) {
      ASSERT_TRUE(first.addRule(c.rule, error)) << error;
    }
    // Built in every case but started only when the row names a second server. It stands before
    // the clock so that it outlives it.
    sim::SimServer us;
    if (c.usServer) {
      sim::SimConfig usConfig = config;
      std::string where = c.usServer;
      usConfig.bindIp = where.substr(0, where.find(':'));
      usConfig.port = std::stoi(where.substr(where.find(':') + 1));
      ASSERT_TRUE(us.start(usConfig, error)) << error;
    }
    // The clock must know both servers. If it watched only the first, exchange time could run out
    // while the second was still working on the probe.
    std::vector<const sim::SimServer*> heard = {&first};
    if (c.usServer) heard.push_back(&us);
    harness::ServerPacedClock paced(heard);
    if (!client) makeClient();
    ApiReports reports;
    EXPECT_EQ(c.result, client->isDeviceOnline(harness::serverRecord(first.port(), 0), "d1", 400));
    std::vector<std::string> expected;
    if (c.report) expected.push_back(c.report);
    EXPECT_EQ(expected, reports.taken());
    EXPECT_TRUE(log.mentions(c.logLine));
    // The result 3 alone would not show which server was asked. The counts do: one probe at the US
    // server and none at the first.
    if (c.usServer) {
      EXPECT_EQ(1u, requestsOf(us, "device-probe").size());
      EXPECT_EQ(0u, requestsOf(first, "device-probe").size());
    }
  }
}

// The pid "p1" and the id "d1" are passed apart, while the server knows the device as "p1@d1", so
// the query succeeds only if the client joins them. The configured JSON holds just the name; the
// text handed back also has devp2pver and a closing line feed.
TEST_F(P2PClientTest, DeviceInformationFromTheServer) {
  startWithDevice("p1@d1");
  char buffer[256];
  ASSERT_TRUE(client->getDeviceInfo(record(), "d1", sizeof buffer, buffer, "p1", 1000));
  EXPECT_STREQ("{\"devp2pver\":\"6.7.15\",\"name\":\"cam\"}\n", buffer);
  // The key travels as pid, "@" and id run together.
  std::vector<sim::SimRequest> info = requestsOf(server, "device-info");
  ASSERT_EQ(1u, info.size());
  EXPECT_EQ(0u, info[0].text.find("ZUVUZ /info/device/p1@d1 HTTP/1.1\r\n"));
}

// With a null pid the key is the id alone, "d1". The method and the path differ from dialect 0,
// but the text in the buffer must be the same.
TEST_F(P2PClientTest, DeviceInformationInTheEncipheredDialect) {
  startWithDevice("d1", 2);
  char buffer[256];
  ASSERT_TRUE(client->getDeviceInfo(record(2), "d1", sizeof buffer, buffer, nullptr, 1000));
  EXPECT_STREQ("{\"devp2pver\":\"6.7.15\",\"name\":\"cam\"}\n", buffer);
  std::vector<sim::SimRequest> info = requestsOf(server, "device-info");
  ASSERT_EQ(1u, info.size());
  EXPECT_EQ(0u, info[0].text.find("GET /qmex/dev-queryinfo/d1 HTTP/1.1\r\n"));
  EXPECT_EQ(3, client->isDeviceOnline(record(2), "d1", 1000));
}

// The rule refuses only the first request, so the second one can succeed. Both carry the same CSeq
// because it is one request sent again, but Created must change, as it is what the corrected clock
// feeds.
TEST_F(P2PClientTest, DeviceInformationRepeatedOnceOver401WithTheServersDate) {
  startWithDevice("d1");
  server.setDateSkew(3600);
  rule("device-info#1:status:401");
  // The offset is static and shared by all clients in the process, so the test sets it to zero
  // before and after, or a skew of an hour would leak into other tests.
  CTimeOffset::setOffsetForTest(0);
  char buffer[256];
  ASSERT_TRUE(client->getDeviceInfo(record(), "d1", sizeof buffer, buffer, nullptr, 1000));
  std::vector<sim::SimRequest> info = requestsOf(server, "device-info");
  ASSERT_EQ(2u, info.size());
  std::string first = harness::capture(info[0].text, "Created=\"([^\"]+)\"");
  std::string second = harness::capture(info[1].text, "Created=\"([^\"]+)\"");
  EXPECT_NE(first, second);
  EXPECT_EQ(harness::capture(info[0].text, "CSeq: (\\d+)"),
            harness::capture(info[1].text, "CSeq: (\\d+)"));
  // The repetition's Created is the server's clock, an hour ahead.
  EXPECT_LE(std::abs(CTimeOffset::getOffset() + 3600), 2);
  CTimeOffset::setOffsetForTest(0);
}

// Without "#1" the rule refuses the repetition too. Exactly two requests show that the client
// gives up after the second 401 instead of looping.
TEST_F(P2PClientTest, SecondRefusalEndsWithTheStatusLine) {
  startWithDevice("d1");
  rule("device-info:status:401");
  LogCapture log;
  char buffer[256];
  EXPECT_FALSE(client->getFromServer(record(), "d1", sizeof buffer, buffer, 1000));
  EXPECT_EQ(2u, requestsOf(server, "device-info").size());
  EXPECT_TRUE(log.mentions("username[admin], return resp_code[401]"));
  // A 401 can make the client take over the server's date, so the shared offset is put back to
  // zero here as well.
  CTimeOffset::setOffsetForTest(0);
}

// A wrong answer must be ignored, not taken as a failure: the client goes on waiting and sends
// again. The budget of 3000 has to cover three sends.
TEST_F(P2PClientTest, AnswersFromElsewhereOrForAnotherRequestAreNotTaken) {
  startWithDevice("d1");
  rule("device-info#1:othercseq");
  rule("device-info#2:otherport");
  char buffer[256];
  // Two sends answered wrongly; the third is answered by the normal rule.
  EXPECT_TRUE(client->getFromServer(record(), "d1", sizeof buffer, buffer, 3000));
  EXPECT_EQ(3u, requestsOf(server, "device-info").size());
}

TEST_F(P2PClientTest, RefusedParameters) {
  startWithDevice("d1");
  char buffer[8];
  struct Case {
    const char* id;
    char* buffer;
    int size;
    const char* line;
  } cases[] = {
      {"", buffer, sizeof buffer, "Invalid parameter\n"},
      {nullptr, buffer, sizeof buffer, "Invalid parameter\n"},
      {"d1", nullptr, sizeof buffer, "Invalid parameter\n"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_FALSE(client->getDeviceInfo(record(), c.id, c.size, c.buffer, nullptr, 500));
    EXPECT_TRUE(log.mentions(c.line));
    // No record at all means the parameters are checked before the first datagram, the online
    // query included.
    EXPECT_TRUE(server.records().empty());
  }
  // A key the LAN datagram cannot carry is refused before anything is sent.
  LogCapture log;
  EXPECT_FALSE(client->getFromDevice("d 1", sizeof buffer, buffer, 300));
  EXPECT_FALSE(client->getFromDevice("d\r\n1", sizeof buffer, buffer, 300));
  size_t refused = 0;
  // Each comparison adds 0 or 1, so the sum is the number of matching lines: one for each of the
  // two calls above.
  for (const std::string& line : log.taken()) refused += line.find("Invalid parameter") != std::string::npos;
  EXPECT_EQ(2u, refused);
}

// The answer is 36 characters long plus its terminator and cannot fit in 8 bytes. The single
// request shows that a full buffer ends the call and does not cause a repetition.
TEST_F(P2PClientTest, BufferTooSmallFails) {
  startWithDevice("d1");
  char buffer[8];
  EXPECT_FALSE(client->getFromServer(record(), "d1", sizeof buffer, buffer, 1000));
  EXPECT_EQ(1u, requestsOf(server, "device-info").size());
}

// sendRequest returns before the answer is there and leaves the number it used in message.cseq,
// which is how the caller matches the response later. No request id was set, so the response's
// must be empty.
TEST_F(P2PClientTest, AsynchronousRequestAndItsAnswer) {
  startWithDevice("d1");
  P2PMessage message;
  message.path = "/probe/p2psrv";
  ASSERT_TRUE(client->sendRequest(record(), message, true));
  EXPECT_NE(0u, message.cseq);
  ASSERT_TRUE(server.waitForRecords(1, testsupport::kNoProgressMs));
  // The cast is not checked at run time and relies on the client really being a CP2PClientImpl.
  // The lambda below may call onReadable several times before the datagram has arrived, so a call
  // that finds nothing must do no harm.
  auto* impl = static_cast<CP2PClientImpl*>(client);
  testsupport::eventually([&] {
    impl->onReadable();
    return !owner.responses.empty();
  });
  ASSERT_EQ(1u, owner.responses.size());
  EXPECT_EQ(200u, owner.responses[0].status);
  EXPECT_EQ(message.cseq, owner.responses[0].cseq);
  EXPECT_TRUE(owner.responses[0].requestId.empty());
}

TEST_F(P2PClientTest, ReleaseTellsTheOwnerFirstAndStartsTheThread) {
  LogCapture log;
  // The client thread belongs to the process, so an earlier test may have started it already. The
  // creation line can be demanded only if the thread was absent before makeClient.
  bool threadBefore = threadNamed("udp client thre");
  makeClient();
  client->release();
  client = nullptr;  // gone: ASan reports any later use
  EXPECT_EQ(std::vector<int>{0}, owner.events);
  EXPECT_TRUE(threadBefore || log.mentions("create udp client thread"));
  // The thread names itself once it runs; the OS keeps 15 characters.
  bool named = false;
  // Tries up to 100 times, 10 ms apart, so about one second; the loop step does the sleeping.
  for (int i = 0; i < 100 && !named; ++i, usleep(10000)) named = threadNamed("udp client thre");
  EXPECT_TRUE(named);
  EXPECT_EQ(nullptr, createP2PClient(nullptr, 0));
}

namespace {

// Atomic because the client thread counts while the test thread reads.
std::atomic<int> gFirst{0}, gDropped{0}, gLast{0};
// The comma operator counts the call first and then gives the return value: true keeps the entry
// in the list, false has it erased.
bool firstEntry() { return ++gFirst, true; }
bool droppedEntry() { return ++gDropped, false; }
bool lastEntry() { return ++gLast, true; }

struct IdleOwner : IUdpClientNotify {
  void onReadable() override { ++readable; }
  void onTimeout() override { ++timeouts; }
  int readable = 0;
  int timeouts = 0;
};

}  // namespace

// The entry to be erased stands between two that stay, so a mistake in stepping over the erased
// one would show up as a skipped or stuck last entry.
TEST(UdpClientThread, EntryThatReturnsFalseIsErasedAndLaterOnesStillRun) {
  LogCapture early;  // outlives the thread's line at exit
  CUdpClientSingleThread* thread = CUdpClientSingleThread::instance();
  ASSERT_EQ(thread, CUdpClientSingleThread::instance());
  thread->addDelegateForTest(UdpPollEntry::fromFunction(&firstEntry));
  thread->addDelegateForTest(UdpPollEntry::fromFunction(&droppedEntry));
  thread->addDelegateForTest(UdpPollEntry::fromFunction(&lastEntry));
  // Waits at most about 3 seconds for the last entry to run three times. By then the dropped entry
  // has had further passes in which it could wrongly run again.
  for (int i = 0; i < 300 && gLast < 3; ++i) usleep(10000);
  // The entry passed here is a new object, so removal has to find its match by the function it
  // wraps.
  thread->removeDelegate(UdpPollEntry::fromFunction(&firstEntry));
  thread->removeDelegate(UdpPollEntry::fromFunction(&lastEntry));
  EXPECT_GE(gFirst.load(), 3);
  EXPECT_GE(gLast.load(), 3);
  EXPECT_EQ(1, gDropped.load());
  int last = gLast;
  thread->pollOnce();
  EXPECT_EQ(last, gLast.load());  // removed entries run no more
}

// The limit is inclusive: with activity at 100 and a timeout of 10, time 109 reports nothing and
// 110 reports once. At 120 the count stays 1 because nothing has happened since.
TEST(UdpClientIdle, TimeoutReportedOncePerActivity) {
  IdleOwner owner;
  CUdpClient client(&owner);
  client.setIdleTimeout(10);
  client.recordActivity(100);
  struct Step {
    uint64_t now;
    int timeouts;
  } steps[] = {{105, 0}, {109, 0}, {110, 1}, {120, 1}};
  for (const Step& s : steps) {
    EXPECT_TRUE(client.onPollAt(s.now));
    EXPECT_EQ(s.timeouts, owner.timeouts) << s.now;
  }
  // New activity arms the report again. A time before the last activity then counts as expired at
  // once, which brings the total to 2.
  client.recordActivity(100);
  client.onPollAt(99);  // the clock went back
  EXPECT_EQ(2, owner.timeouts);
  // Four polls in the loop and one after it: onReadable is called on each poll, whether or not a
  // timeout is reported.
  EXPECT_EQ(5, owner.readable);
}
