/*
 * Drives one relay or local link attempt to its outcome and, when bytes were asked for, an echo
 * over the path found. Both entry points build a config, a KindOutcome and a peer, then give a
 * shared loop two callbacks: one ticks the link, the other destroys it. The link reports into the
 * KindOutcome, which the loop polls between ticks. The exit code is 0 only when the link succeeded
 * and the requested echo passed.
 */
#include "RelayCheck.h"

#include <cinttypes>
#include <functional>
#include <memory>
#include <thread>

#include "Client/LinkHelpers.h"
#include "Client/P2PLinkThroughLocal.h"
#include "Client/P2PLinkThroughRelay.h"
#include "Infra3/Time.h"
#include "LinkOutcome.h"
#include "Net/LinkClock.h"
#include "P2PSDK/Common.h"

namespace linkcheck {

using namespace Vornex::Tou;
using Vornex::Infra::monotonicMilliseconds;

namespace {

// Ticks every 10 ms until the kind reported or the limit passed, prints the
// outcome and, on success, checks an echo over a channel on the path.
int driveAndCarry(const P2pOptions& options, CProxyClientConfig& config, KindOutcome& outcome,
                  const std::function<void()>& tick, const std::function<void()>& release,
                  int linkType, FILE* results) {
  // The link already exists here, so its construction is not part of the measured time.
  const uint64_t begun = monotonicMilliseconds();
  // The flag is tested after each sleep and once more below, so a report from the last tick still
  // counts when the limit has just passed.
  while (!outcome.notified && monotonicMilliseconds() - begun < options.limitMs) {
    tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const uint64_t connectMs = monotonicMilliseconds() - begun;
  if (!outcome.notified) {
    std::fprintf(results, "result FAIL no outcome within %" PRIu64 " ms\n", options.limitMs);
    return 1;
  }
  const LinkThroughResult& result = outcome.result;
  std::fprintf(results, "result %s error %d %s\n", outcome.success ? "OK" : "FAIL", result.error,
               linkErrorToString(result.error));
  std::fprintf(results, "time %" PRIu64 " ms\n", connectMs);
  if (!outcome.success) return 1;
  std::fprintf(results, "path local %s:%d remote %s:%d\n", result.connInfo.local.ip,
               result.connInfo.local.port, result.connInfo.remote.ip, result.connInfo.remote.port);
  std::fprintf(results, "transType %d %s\n", result.transType,
               transTypeToString(result.transType));
  std::fflush(results);
  // result refers into the caller's KindOutcome, not into the link, so it stays valid after this
  // call.
  release();  // the result keeps the socket
  if (options.bytes == 0) return 0;
  return carryBytes(options, config, result, linkType, results) ? 0 : 1;
}

}  // namespace

int runRelayCheck(const P2pOptions& options, FILE* results) {
  CProxyClientConfig config(options.configOptions);
  KindOutcome outcome;
  LinkPeerInfo peer = peerFromOptions(options, config, &outcome);
  // outcome is declared before link and so destroyed after it, because the notify holds its
  // address. On a timeout release() is not called and link goes when this function returns.
  std::unique_ptr<CP2PLinkThroughRelay> link(new CP2PLinkThroughRelay(
      peer, LinkNotify::fromMember<&KindOutcome::onNotify>(&outcome), options.server));
  // The P2P link would learn the version; here it is what the options say.
  link->setPeerVersion(options.devVersion);
  return driveAndCarry(
      options, config, outcome, [&] { link->heartbeat(linkNowMs()); }, [&] { link.reset(); },
      linkThroughRelay, results);
}

int runLocalCheck(const P2pOptions& options, FILE* results) {
  CProxyClientConfig config(options.configOptions);
  KindOutcome outcome;
  LinkPeerInfo peer = peerFromOptions(options, config, &outcome);
  std::unique_ptr<CP2PLinkThroughLocal> link(new CP2PLinkThroughLocal(
      peer, LinkNotify::fromMember<&KindOutcome::onNotify>(&outcome), options.server.protoType));
  return driveAndCarry(
      options, config, outcome, [&] { link->heartbeat(linkNowMs()); }, [&] { link.reset(); },
      linkThroughLocal, results);
}

}  // namespace linkcheck
