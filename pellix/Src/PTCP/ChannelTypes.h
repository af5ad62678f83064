// Values and records shared by every P2P channel kind and read by the link
// and proxy layers: connection states, close reasons, transports, the rate
// record, the link description and the nolt handshake record.
#pragma once

#include <atomic>
#include <cstdint>

namespace Vornex {
namespace Tou {

enum PtcpChannelState {
    ptcpChannelStateInit = 0,         // constructed, not started
    ptcpChannelStateConnStart = 1,    // started locally, waiting for the peer
    ptcpChannelStateConnFail = 2,     // start failed or connect time-out passed
    ptcpChannelStateConnSuccess = 3,  // connected, data may flow
    ptcpChannelStateDisconnect = 4,   // lost, timed out or closed; final
};

enum ChannelCloseReason {
    closeReasonNone = 0,
    closeReasonConnTimeout = 5,
    closeReasonHeartbeatTimeout = 6,
    closeReasonException = 7,
};

// The datagram transport under a UDP channel; ChannelPerf reports 2 for TCP.
enum TransType { transTypePtcp = 0, transTypeNolt = 1, transTypeTcp = 2 };

// Silence allowed on a connected channel before longTimeTaskDeal declares
// it lost, in ms: 30000 at load. Process-wide, read by any thread; tests and
// tools may shorten it.
extern std::atomic<uint32_t> channelSilenceTimeoutMs;
// The clock of that rule, in ms: the last-receive stamps and the `now` given
// to longTimeTaskDeal. It is the link clock (Net/LinkClock.h), so a
// test steps an idle tunnel's time the way it steps the tunnel's own
// time-outs. Connect supervision keeps the monotonic clock, except on the
// channels whose owner asks for the link clock
// (CP2PChannel::keepConnectTimeOnLinkClock).
uint64_t channelSilenceNowMs();
// The early end of a UDP channel (PTCP, nolt) on the network's word that
// its peer is gone (ICMP port unreachables for what it sent: nothing listens
// there any more): this many refusals since the last datagram, and this long
// without one (two of the client's keep-alive periods: a live peer answers
// within one). One stray refusal, or refusals while datagrams still come,
// end nothing.
constexpr uint32_t channelPeerRefusalsToEnd = 3;
constexpr uint64_t channelPeerRefusedSilenceMs = 10000;
inline bool channelPeerRefusedEnds(uint64_t silentMs, uint32_t refusals) {
    return silentMs >= channelPeerRefusedSilenceMs && refusals >= channelPeerRefusalsToEnd;
}

// Rates of a channel. A kind writes only the fields it has a value for.
struct ChannelPerf {
    uint64_t recvKBytes = 0;
    uint64_t sendKBytes = 0;
    double recvRate = 0;     // kbit/s, current
    double sendRate = 0;     // kbit/s, current
    double avgRecvRate = 0;  // kbit/s over the channel's life
    double avgSendRate = 0;
    double lossRatio = 0;
    uint64_t liveSeconds = 0;
    int rtt = 0;  // ms
    int rto = 0;  // ms
    double recvLossRatio = 0;  // nolt only
    int bandwidth = 0;         // kbit/s, nolt only
    int recvSpeed = 0;         // kbit/s, nolt only
    uint32_t packetsInFlight = 0;
    uint32_t transport = 0;  // TransType
};

// What getLinkDesc tells the proxy layer about a channel's path; texts are
// zero-terminated.
struct ChannelLinkDesc {
    char deviceSerial[128];
    char remoteIp[64];
    uint16_t remotePort;
    char pid[64];
};

// The peer's answer that completes a nolt sub channel opened without a
// handshake of its own.
struct ChannelHandshakeInfo {
    int32_t mss;
    int32_t connId;
    int32_t sessionId;
};

}  // namespace Tou
}  // namespace Vornex
