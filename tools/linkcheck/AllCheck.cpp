#include "AllCheck.h"

#include <atomic>
#include <cinttypes>
#include <memory>
#include <sstream>
#include <thread>

#include "Infra3/PrintLog.h"
#include "Infra3/Time.h"
#include "LinkThrough/MultiStunClient.h"
#include "Net/LinkClock.h"
#include "P2PSDK/Common.h"
#include "Proxy/LinkThroughClient.h"
#include "Proxy/ProxyEventDriver.h"
#include "Proxy/ProxyP2PClient.h"
#include "TcpRelayCheck.h"

namespace linkcheck {

using namespace Vornex::Tou;
using Vornex::Infra::monotonicMilliseconds;

namespace {

const char* const kKindNames[LinkThroughResultSet::kinds] = {"local", "p2p", "relay", "tcprelay"};
const char* const kStateNames[] = {"idle", "running", "OK", "FAIL"};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The login's driver has a tick of its owner; here nobody else runs on it.
void noTick() {}

// Reads the result set over and over from its own thread and counts reads
// that could not come from one moment of the race: a kind going back to
// running or idle, a success without its socket or with an error, a final
// kind without the client's start text, a policy allowance taken back, a
// success turned into a failure other than by the wrong-password rule.
class SetReader {
 public:
  SetReader(CLinkThroughClient& client, const std::string& startText)
      : client_(client), startText_(startText), thread_([this] { loop(); }) {}
  ~SetReader() { stopAndJoin(); }
  void stopAndJoin() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  uint64_t reads() const { return reads_.load(); }
  uint64_t inconsistent() const { return inconsistent_.load(); }

 private:
  void loop() {
    LinkThroughResultSet last = client_.getResult();
    while (!stop_.load()) {
      LinkThroughResultSet now = client_.getResult();
      ++reads_;
      if (!consistent(last, now)) ++inconsistent_;
      last = now;
      std::this_thread::yield();
    }
  }

  bool consistent(const LinkThroughResultSet& before, const LinkThroughResultSet& now) const {
    for (int type = 0; type < LinkThroughResultSet::kinds; ++type) {
      const int was = before.states[type], is = now.states[type];
      const LinkThroughResult& result = now.results[type];
      if (is < linkKindIdle || is > linkKindFailed) return false;
      if (was >= linkKindSuccess && is < linkKindSuccess) return false;
      if (was == linkKindSuccess && is == linkKindFailed && result.error != linkErrDevPwdAuthFail)
        return false;
      if (is == linkKindSuccess && (result.error != linkErrSuccess || !result.socket)) return false;
      if (is >= linkKindSuccess && was < linkKindSuccess && result.error != linkErrDevPwdAuthFail &&
          result.startTimeText != startText_)
        return false;
    }
    const uint8_t* flagsBefore[] = {&before.policyReceived, &before.policyP2P, &before.policyRelay,
                                    &before.policyTcpRelay};
    const uint8_t* flagsNow[] = {&now.policyReceived, &now.policyP2P, &now.policyRelay,
                                 &now.policyTcpRelay};
    for (int i = 0; i < 4; ++i)
      if (*flagsBefore[i] && !*flagsNow[i]) return false;
    return true;
  }

  CLinkThroughClient& client_;
  std::string startText_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> inconsistent_{0};
  std::thread thread_;
};

// Carries the echo over a kind's path: a channel of the answered transport
// on the UDP kinds' paths, the raw stream on the TCP relay kind's.
bool carry(const P2pOptions& options, CProxyClientConfig& config, int type,
           const LinkThroughResult& result, FILE* results) {
  std::fprintf(results, "carry %s\n", kKindNames[type]);
  if (type == linkThroughTcpRelay)
    return streamEchoCheck(result.socket->getFd(), options.bytes, options.limitMs, results);
  return carryBytes(options, config, result, type, results);
}

void printKind(const LinkThroughResultSet& set, int type, int notices, FILE* results) {
  const LinkThroughResult& result = set.results[type];
  const int state = set.states[type];
  std::fprintf(results, "kind %s %s", kKindNames[type], kStateNames[state & 3]);
  if (state >= linkKindSuccess)
    std::fprintf(results, " error %d %s time %u ms", result.error, linkErrorToString(result.error),
                 result.costMs);
  std::fprintf(results, " notices %d", notices);
  if (state == linkKindSuccess)
    std::fprintf(results, " remote %s:%d transType %d", result.connInfo.remote.ip,
                 result.connInfo.remote.port, result.transType);
  if (state >= linkKindSuccess && !result.peerVersion.empty())
    std::fprintf(results, " peerVersion %s", result.peerVersion.c_str());
  std::fprintf(results, "\n");
}

}  // namespace

bool kindOptions(const std::string& list, std::vector<std::pair<int, int>>& out) {
  const int optionOf[LinkThroughResultSet::kinds] = {configLocalEnable, configP2pEnable,
                                                     configRelayEnable, configTcpRelayEnable};
  int wanted[LinkThroughResultSet::kinds] = {0, 0, 0, 0};
  std::stringstream words(list);
  std::string word;
  while (std::getline(words, word, ',')) {
    if (word == "udprelay") word = "relay";  // the demo's name of the UDP relay
    int type = 0;
    while (type < LinkThroughResultSet::kinds && word != kKindNames[type]) ++type;
    if (type == LinkThroughResultSet::kinds) return false;
    wanted[type] = 1;
  }
  for (int type = 0; type < LinkThroughResultSet::kinds; ++type)
    out.emplace_back(optionOf[type], wanted[type]);
  return true;
}

int runAllCheck(const P2pOptions& options, FILE* results) {
  // The kinds' trace lines (which road, which step) belong in the log.
  Vornex::Infra::setLogLevel(Vornex::Infra::logLevelTrace);
  if (options.natWaitMs > 0) {
    CMultiStunClient* prober = CMultiStunClient::instance();
    prober->setServerInfo(options.server);
    prober->waitNatInfo(options.natWaitMs);
    std::fprintf(results, "valueT %d realValueT %d\n", prober->getValueT(), prober->getRealValueT());
  }
  LinkThroughParam param;
  param.p2pClient.reset(new CProxyP2PClient(1));
  param.p2pClient->start(options.server);
  param.serverInfo = options.server;
  param.config.reset(new CProxyClientConfig(options.configOptions));
  // The kinds measure their costs on the link clock (a lab may hold it).
  param.startTimeMs = Vornex::Tou::linkNowMs();
  param.startTimeText = "linkcheck race";
  param.newFlow = options.natWaitMs > 0;
  param.peer = peerFromOptions(options, *param.config, &param);
  param.peer.localPort = 1;  // no mapped port: a stand-in for the log lines

  Vornex::Memory::SharedPtr<CLinkThroughClient> client(new CLinkThroughClient(param));
  std::fprintf(results, "race");
  bool raced[LinkThroughResultSet::kinds] = {false, false, false, false};
  for (int type = 0; type < LinkThroughResultSet::kinds; ++type) {
    raced[type] = client->getResult().states[type] == linkKindRunning;
    if (raced[type]) std::fprintf(results, " %s", kKindNames[type]);
  }
  std::fprintf(results, "\n");
  std::fflush(results);

  bool carried[LinkThroughResultSet::kinds] = {false, false, false, false};
  bool echoesHeld = true;
  int successes = 0;
  uint64_t raceMs = 0;
  {
    SetReader reader(*client, param.startTimeText);
    // The login's event driver drops the client once no kind runs any more.
    CProxyEventDriver driver(DriverTick::fromFunction(&noTick));
    driver.addLinkClient(client);
    const uint64_t begun = monotonicMilliseconds();
    uint64_t carryingMs = 0;  // not the race's own time: limitMs bounds the race alone
    // Each success carries its echo as soon as it is seen, while the driver
    // goes on with the kinds still running.
    for (;;) {
      const bool finished = driver.linkClientCount() == 0;
      const LinkThroughResultSet set = client->getResult();
      for (int type = 0; type < LinkThroughResultSet::kinds; ++type) {
        if (set.states[type] != linkKindSuccess || carried[type]) continue;
        carried[type] = true;
        ++successes;
        std::fprintf(results, "success %s in %u ms\n", kKindNames[type], set.results[type].costMs);
        std::fflush(results);
        const uint64_t carryBegun = monotonicMilliseconds();
        if (options.bytes > 0 && !carry(options, *param.config, type, set.results[type], results))
          echoesHeld = false;
        carryingMs += monotonicMilliseconds() - carryBegun;
        std::fflush(results);
      }
      if (finished || monotonicMilliseconds() - begun - carryingMs > options.limitMs) break;
      sleepMs(5);
    }
    raceMs = monotonicMilliseconds() - begun;
    driver.stop();
    if (driver.linkClientCount() != 0) std::fprintf(results, "race unfinished after %" PRIu64 " ms\n", raceMs);
    reader.stopAndJoin();
    std::fprintf(results, "reads %" PRIu64 " inconsistent %" PRIu64 "\n", reader.reads(),
                 reader.inconsistent());
    if (reader.inconsistent() != 0) echoesHeld = false;
  }
  const LinkThroughResultSet set = client->getResult();
  for (int type = 0; type < LinkThroughResultSet::kinds; ++type)
    printKind(set, type, client->getImpl()->noticeCount(type), results);
  std::fprintf(results, "policy received %d local %d p2p %d udprelay %d tcprelay %d\n",
               set.policyReceived, set.policyLocal, set.policyP2P, set.policyRelay,
               set.policyTcpRelay);
  std::fprintf(results, "switch relay %d tcprelay %d\n", set.relaySwitchSupported,
               set.tcpRelaySwitchSupported);
  std::fprintf(results, "time %" PRIu64 " ms\n", raceMs);
  // Every kind raced must have come up: one that failed fails the check,
  // whichever kind won.
  std::string failed;
  for (int type = 0; type < LinkThroughResultSet::kinds; ++type)
    if (raced[type] && set.states[type] != linkKindSuccess) failed += std::string(" ") + kKindNames[type];
  if (!failed.empty()) std::fprintf(results, "failed kinds%s\n", failed.c_str());
  std::fflush(results);
  return successes > 0 && failed.empty() && echoesHeld ? 0 : 1;
}

}  // namespace linkcheck
