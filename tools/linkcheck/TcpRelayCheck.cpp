/*
 * Brings up one TCP relay link by ticking it until it reports, then optionally sends a generated
 * byte stream over it and compares what comes back. The link's notify fills a KindOutcome, whose
 * result owns the stream once the link object is gone. The echo check works on the bare descriptor
 * and needs no link, so it runs after the link is destroyed.
 */
#include "TcpRelayCheck.h"

#include <poll.h>
#include <sys/socket.h>

#include <cinttypes>
#include <memory>
#include <thread>
#include <vector>

#include "ByteStream.h"
#include "Client/LinkHelpers.h"
#include "Client/P2PLinkThroughTcpRelay.h"
#include "Infra3/Time.h"
#include "LinkOutcome.h"
#include "P2PSDK/Common.h"

namespace linkcheck {

using namespace Vornex::Tou;
using Vornex::Infra::monotonicMilliseconds;

namespace {

// Sending and comparing must use the same seed: each expected byte is recomputed from the seed and
// its offset instead of being stored.
constexpr uint32_t kStreamSeed = 0x54435221;

}  // namespace

// One thread sends and receives in the same loop, so a peer that echoes while it reads cannot
// stall because its echo is left unread.
bool streamEchoCheck(int fd, uint64_t total, uint64_t limitMs, FILE* results) {
  uint64_t sent = 0, received = 0, mismatches = 0;
  uint64_t sentHash = PtcpCheck::kFnvStart, echoHash = PtcpCheck::kFnvStart;
  std::vector<uint8_t> out(65536), in(65536);
  const uint64_t start = monotonicMilliseconds();
  uint64_t lastMove = start;  // limitMs bounds a standstill, not the whole echo
  while (received < total && monotonicMilliseconds() - lastMove < limitMs) {
    // POLLOUT is dropped once all is sent; a writable socket would otherwise make poll return at
    // once and the loop spin.
    pollfd p = {fd, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
    // The 100 ms timeout brings the loop back to the standstill test even when the socket stays
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & POLLOUT) && sent < total) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), total - sent));
      // The chunk is rebuilt from the sent offset each time, so a partial send needs no leftover
      // buffer: if 10000 of 65536 bytes are accepted, the next chunk starts at stream byte 10000.
      for (size_t i = 0; i < n; ++i) out[i] = PtcpCheck::streamByte(kStreamSeed, sent + i);
      ssize_t w = ::send(fd, out.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        sentHash = PtcpCheck::fnv1a(sentHash, out.data(), static_cast<size_t>(w));
        sent += static_cast<uint64_t>(w);
        lastMove = monotonicMilliseconds();
      }
    }
    // Hang-up and error also lead to recv, which hands out bytes still buffered before it returns
    // 0 for the close.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
      if (r == 0) break;  // the other side closed
      if (r > 0) {
        for (ssize_t i = 0; i < r; ++i)
          if (in[static_cast<size_t>(i)] != PtcpCheck::streamByte(kStreamSeed, received + i))
            ++mismatches;
        echoHash = PtcpCheck::fnv1a(echoHash, in.data(), static_cast<size_t>(r));
        received += static_cast<uint64_t>(r);
        lastMove = monotonicMilliseconds();
      }
    }
  }
  const uint64_t ms = monotonicMilliseconds() - start;
  std::fprintf(results, "sent %" PRIu64 " hash %016" PRIx64 "\n", sent, sentHash);
  std::fprintf(results, "echoed %" PRIu64 " hash %016" PRIx64 " mismatches %" PRIu64 " in %" PRIu64
               " ms\n", received, echoHash, mismatches, ms);
  // Reads are not capped at total, so surplus bytes arriving in the last read make received differ
  // from total and fail the check.
  const bool ok = sent == total && received == total && mismatches == 0 && sentHash == echoHash;
  std::fprintf(results, "echo %s\n", ok ? "ok" : "FAILED");
  return ok;
}

int runTcpRelayCheck(const P2pOptions& options, FILE* results) {
  KindOutcome outcome;
  CProxyClientConfig config(options.configOptions);
  LinkPeerInfo peer = peerFromOptions(options, config, &outcome);
  peer.clientId.clear();  // the TCP relay kind has none

  // Started before the link is constructed, so the printed time includes construction.
  const uint64_t begun = monotonicMilliseconds();
  std::unique_ptr<CP2PLinkThroughTcpRelay> link(new CP2PLinkThroughTcpRelay(
      peer, LinkNotify::fromMember<&KindOutcome::onNotify>(&outcome), options.server));
  while (!outcome.notified && monotonicMilliseconds() - begun < options.limitMs) {
    link->heartbeat();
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
  // The state comes from the link itself and must be read before link.reset() below.
  std::fprintf(results, "state %s\n", tcpLinkStateName(link->getState()).c_str());
  std::fprintf(results, "time %" PRIu64 " ms\n", connectMs);
  if (!outcome.success) return 1;
  std::fprintf(results, "agent %s:%d\n", result.connInfo.remote.ip, result.connInfo.remote.port);
  std::fflush(results);
  link.reset();  // the result keeps the bound stream
  if (options.bytes == 0) return 0;
  return streamEchoCheck(result.socket->getFd(), options.bytes, options.limitMs, results) ? 0 : 1;
}

}  // namespace linkcheck
