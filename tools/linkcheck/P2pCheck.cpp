/*
 * Brings up one P2P link from the options, reports how it went and, if bytes are asked for, proves
 * the path with a checked echo. runP2pCheck settles the NAT value, starts the login client and
 * drives the link until LinkOutcome is filled or the limit passes. It then drops the link and
 * gives the copied result to carryBytes, which opens a channel on the result's socket and runs
 * echoCheck. The link and channel loops run on the calling thread and must keep calling heartbeat.
 */
#include "P2pCheck.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "ByteStream.h"
#include "Client/P2PLinkThroughClient.h"
#include "Infra3/Time.h"
#include "LinkThrough/MultiStunClient.h"
#include "Memory/Packet.h"
#include "Net/Address.h"
#include "Net/LinkClock.h"
#include "P2PSDK/Common.h"
#include "PTCP/ChannelTypes.h"
#include "PTCP/P2pChannelMng.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/ProxyP2PClient.h"

namespace linkcheck {

using namespace Vornex::Tou;
using Vornex::Infra::monotonicMilliseconds;

namespace {

// Sending and checking use the same seed, so the byte expected at any position can be made again
// without keeping what was sent.
constexpr uint32_t kStreamSeed = 0x50325021;

// What the link's three delegates delivered.
class LinkOutcome {
 public:
  // State 2 is success and any other state counts as failure. The result is copied, so it can be
  // used after the link is gone; a null result leaves the previous one in place.
  void onNotify(int state, LinkThroughResult* result, int) {
    notified = true;
    success = state == 2;
    if (result) this->result = *result;
  }
  void onVersion(const std::string& version) { peerVersion = version; }
  void onPolicy(const std::string& text) { policy = text; }

  bool notified = false;
  bool success = false;
  LinkThroughResult result;
  std::string peerVersion;
  std::string policy;
};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sends `total` bytes of the seeded stream and takes the echo, checking it;
// gives up when no byte moved either way for limitMs.
bool echoCheck(CP2PChannel& channel, uint64_t total, uint64_t limitMs, FILE* results) {
  // sent and received are also positions in the stream: the next byte to make and the next byte to
  // expect.
  uint64_t sent = 0, received = 0, mismatches = 0;
  uint64_t sentHash = PtcpCheck::kFnvStart, echoHash = PtcpCheck::kFnvStart;
  const size_t packetSize = 1400;  // what the tunnel sends at most per packet
  const uint64_t start = monotonicMilliseconds();
  uint64_t lastMove = start;
  // The limit is on silence, not on the whole transfer: with limitMs 5000, a run of a minute goes
  // on as long as some bytes move in either direction every 5 s.
  while (monotonicMilliseconds() - lastMove < limitMs && received < total) {
    const uint64_t now = monotonicMilliseconds();
    channel.heartbeat(now);
    channel.longTimeTaskDeal(now);
    if (channel.getState() != ptcpChannelStateConnSuccess) break;
    bool moved = false;
    while (sent < total) {
      // A total of 3000 goes out as 1400, 1400 and 200.
      size_t n = static_cast<size_t>(std::min<uint64_t>(packetSize, total - sent));
      // A packet is made only when all of it fits. Leaving this loop still lets the receive loop
      // below run, so a full send side does not stop the echo from being taken.
      if (channel.getWritableSize() < static_cast<int>(n)) break;
      Vornex::Memory::CPacket packet(n, 0);
      uint8_t* bytes = packet.getBuffer();
      for (size_t i = 0; i < n; ++i) bytes[i] = PtcpCheck::streamByte(kStreamSeed, sent + i);
      // A stream transport may take only part: what it took counts, the
      // rest is made again from its position next time.
      const int took = channel.send(packet);
      if (took <= 0) break;
      // Only the accepted bytes are hashed: if 1000 of 1400 are taken, the next packet starts 1000
      // further on and the hash stays in step with sent.
      sentHash = PtcpCheck::fnv1a(sentHash, bytes, static_cast<size_t>(took));
      sent += static_cast<uint64_t>(took);
      moved = true;
      if (took < static_cast<int>(n)) break;
    }
    Vornex::Memory::CPacket packet;
    while (received < total && channel.recv(packet) > 0) {
      const uint8_t* bytes = packet.getBuffer();
      for (size_t i = 0; i < packet.size(); ++i)
        if (bytes[i] != PtcpCheck::streamByte(kStreamSeed, received + i)) ++mismatches;
      echoHash = PtcpCheck::fnv1a(echoHash, bytes, packet.size());
      received += packet.size();
      // The packet is popped only after its bytes have been checked and hashed.
      channel.popRecv();
      moved = true;
    }
    // The pause comes only in a round where nothing moved, so a busy transfer is not slowed by it.
    if (moved)
      lastMove = now;
    else
      sleepMs(1);
  }
  const uint64_t ms = monotonicMilliseconds() - start;
  std::fprintf(results, "sent %" PRIu64 " hash %016" PRIx64 "\n", sent, sentHash);
  std::fprintf(results, "echo %" PRIu64 " hash %016" PRIx64 " mismatches %" PRIu64 " ms %" PRIu64 "\n",
               received, echoHash, mismatches, ms);
  // An early exit from the loop ends here too and fails on the counts. An echo longer than total
  // fails as well, since received must match exactly.
  const bool ok = sent == total && received == total && mismatches == 0 && sentHash == echoHash;
  std::fprintf(results, "echo %s\n", ok ? "ok" : "FAILED");
  return ok;
}

}  // namespace

bool carryBytes(const P2pOptions& options, CProxyClientConfig& config,
                const LinkThroughResult& result, int linkType, FILE* results) {
  // This transport has its own pair of buffer options; the other transports share the general
  // pair.
  const bool nolt = result.transType == transTypeNolt;
  const int sendBuf = config.getConfig(nolt ? configNoltSendBuffer : configSendBuffer);
  const int recvBuf = config.getConfig(nolt ? configNoltRecvBuffer : configRecvBuffer);
  P2PChannelPtr channel;
  CP2pChannelMng::create(channel, config.getConfig(configChannelFirst), sendBuf, recvBuf,
                         ChannelReadable(), &result.connInfo, result.socket,
                         result.deviceKey.c_str(), linkType, config.getConfig(configMtu),
                         result.transType, result.pid.c_str(), result.peerSVersion, 0, true, 0);
  if (!channel || !channel->connect()) {
    std::fprintf(results, "channel unavailable for %s\n", transTypeToString(result.transType));
    return false;
  }
  const uint64_t begun = monotonicMilliseconds();
  while (channel->getState() == ptcpChannelStateConnStart) {
    channel->heartbeat(monotonicMilliseconds());
    sleepMs(5);
  }
  bool ok = channel->getState() == ptcpChannelStateConnSuccess;
  std::fprintf(results, "channel %s %s in %" PRIu64 " ms\n", transTypeToString(result.transType),
               ok ? "connected" : "failed", monotonicMilliseconds() - begun);
  if (ok) ok = echoCheck(*channel, options.bytes, options.limitMs, results);
  // Reached whether or not the channel connected, so a failed connection is taken off the manager
  // as well.
  channel->stopRecvTimer();
  CP2pChannelMng::removeChannel(channel);
  return ok;
}

// Builds the peer description that both the single P2P check and the race of all kinds use. The
// attempt pointer is not read here; it only goes to makeP2pId.
LinkPeerInfo peerFromOptions(const P2pOptions& options, CProxyClientConfig& config,
                             const void* attempt) {
  LinkPeerInfo peer;
  peer.deviceKey = options.deviceKey;
  const size_t at = options.deviceKey.find('@');
  // The pid is the part of the device key before the first '@': "abc@xyz" gives "abc", and a key
  // without '@' gives an empty pid.
  peer.pid = at == std::string::npos ? std::string() : options.deviceKey.substr(0, at);
  peer.clientId = "linkcheck:" + std::to_string(options.remotePort);
  peer.p2pId = makeP2pId(attempt);
  peer.devUser = options.devUser;
  peer.devPassword = options.devPassword;
  peer.randSalt = options.salt;
  peer.devVersion = options.devVersion;
  peer.devSVersion = options.devSVersion;
  peer.remotePort = static_cast<uint16_t>(options.remotePort);
  peer.option24 = config.getConfig(configTransType) == 1;
  peer.option25 = config.getConfig(configTransType2) == 1;
  peer.startTimeMs = linkNowMs();  // the clock its cost is read against
  return peer;
}

int runP2pCheck(const P2pOptions& options, FILE* results) {
  P2PServerInfo server = options.server;
  // natValueNone stands for no value to pass on: if it is still here when the link is built,
  // setLocalValueT is not called.
  int valueT = natValueNone;
  if (options.natWaitMs > 0) {
    // The NAT's port step from real probing against the same server.
    CMultiStunClient* prober = CMultiStunClient::instance();
    prober->setServerInfo(server);
    const uint64_t end = monotonicMilliseconds() + static_cast<uint64_t>(options.natWaitMs);
    // Waiting in slices of 100 lets the loop look at the value and the time limit between them.
    while (prober->getRealValueT() == natValueTUnknown && monotonicMilliseconds() < end)
      prober->waitNatInfo(100);
    // A probe that ran out of time leaves valueT at natValueNone, so an unfinished measurement is
    // not given to the link.
    if (prober->getRealValueT() != natValueTUnknown) valueT = prober->getValueT();
    std::fprintf(results, "valueT %d realValueT %d\n", valueT, prober->getRealValueT());
  }
  // A value from the options, 0 included, replaces the probed one; a negative one means none was
  // given. The line printed above still shows the probe's value.
  if (options.localValueT >= 0) valueT = options.localValueT;

  CProxyClientConfig config(options.configOptions);
  if (config.getConfig(configP2pEnable) != 1) {
    std::fprintf(results, "result FAIL the P2P kind is off (option 19)\n");
    return 1;
  }
  Vornex::Memory::SharedPtr<CProxyP2PClient> login(new CProxyP2PClient(1));
  login->start(server);

  // Declared before link, so it is destroyed after it on every return: the link's delegates hold
  // this object's address.
  LinkOutcome outcome;
  LinkPeerInfo peer = peerFromOptions(options, config, &outcome);

  // Taken before the link is built, so the reported time includes its construction.
  const uint64_t begun = monotonicMilliseconds();
  std::unique_ptr<CP2PLinkThroughClient> link(new CP2PLinkThroughClient(
      peer, LinkNotify::fromMember<&LinkOutcome::onNotify>(&outcome), login,
      LinkTextNotify::fromMember<&LinkOutcome::onVersion>(&outcome),
      LinkTextNotify::fromMember<&LinkOutcome::onPolicy>(&outcome),
      config.getConfig(configPrediction) == 1, config.getConfig(configPrediction12) == 1,
      server.protoType));
  link->setStunConfig(StunConfig());
  if (valueT != natValueNone) link->setLocalValueT(valueT);
  while (!outcome.notified && monotonicMilliseconds() - begun < options.limitMs) {
    link->heartbeat();
    sleepMs(10);
  }
  const uint64_t connectMs = monotonicMilliseconds() - begun;
  if (!outcome.notified) {
    std::fprintf(results, "result FAIL no outcome within %" PRIu64 " ms\n", options.limitMs);
    return 1;
  }
  // Refers to the copy inside outcome, not to the link, and so stays valid after link.reset()
  // below.
  const LinkThroughResult& result = outcome.result;
  std::fprintf(results, "result %s error %d %s\n", outcome.success ? "OK" : "FAIL", result.error,
               linkErrorToString(result.error));
  std::fprintf(results, "policy %s peerVersion %s\n", outcome.policy.c_str(),
               outcome.peerVersion.c_str());
  // These values come from the link itself and must be read before it is reset.
  std::fprintf(results, "useLocalValueT %d deviceValueT %d iceStatus %d\n", link->getLocalValueT(),
               link->getRemoteValueT(), link->getIceStatus());
  // A stepping NAT facing a cone device asked for a port block; a repeated key
  // answers the block it got.
  if (link->getLocalValueT() > 0 && link->getLocalValueT() < natValueNone - 2 &&
      link->getRemoteValueT() == 0)
    std::fprintf(results, "portBlock %d\n", link->getBindStartPort());
  if (!outcome.success) {
    std::fprintf(results, "time %" PRIu64 " ms\n", connectMs);
    return 1;
  }
  std::fprintf(results, "path local %s:%d remote %s:%d\n", result.connInfo.local.ip,
               result.connInfo.local.port, result.connInfo.remote.ip, result.connInfo.remote.port);
  Vornex::DAZEzaruz::Address bound;
  // The port line is simply left out when there is no socket or its address cannot be read; the
  // check goes on.
  if (result.socket && result.socket->getLocalAddress(bound) == 0)
    std::fprintf(results, "socket port %d\n", bound.getPort());
  std::fprintf(results, "transType %d %s\n", result.transType,
               transTypeToString(result.transType));
  std::fprintf(results, "time %" PRIu64 " ms\n", connectMs);
  // Puts the link's outcome out before the echo, which may take long.
  std::fflush(results);
  link.reset();  // the result keeps the punched socket
  // With no bytes asked for, the link coming up is the whole check.
  if (options.bytes == 0) return 0;
  return carryBytes(options, config, result, linkThroughP2P, results) ? 0 : 1;
}

}  // namespace linkcheck
