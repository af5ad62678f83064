#include "LoopbackTransfer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Infra3/Thread.h"
#include "Infra3/Time.h"
#include "Memory/Packet.h"
#include "Net/Address.h"
#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/ReportStat.h"

namespace PtcpCheck {

using Vornex::Infra::monotonicMilliseconds;
using namespace Vornex::Tou;

namespace {

// Takes the stream's packets waiting on the channel, checking them; what the
// peer sends after its stream is left queued.
void takeWaiting(CP2PChannel& channel, uint32_t seed, uint64_t total, TransferResult& result, uint64_t& lastMs) {
    Vornex::Memory::CPacket packet;
    bool took = false;
    while (result.received < total && channel.recv(packet) > 0) {
        took = true;
        const uint8_t* bytes = packet.getBuffer();
        const size_t size = packet.size();
        for (size_t i = 0; i < size; ++i) {
            if (bytes[i] != streamByte(seed, result.received + i)) ++result.mismatches;
        }
        result.receivedHash = fnv1a(result.receivedHash, bytes, size);
        result.received += size;
        channel.popRecv();
    }
    if (!took) return;
    uint64_t now = monotonicMilliseconds();
    if (lastMs != 0) result.longestGapMs = std::max(result.longestGapMs, now - lastMs);
    lastMs = now;
}

// Queues packets until the channel takes no more or the stream is sent.
bool queueMore(CP2PChannel& channel, uint32_t seed, uint64_t total, size_t packetSize, TransferResult& result) {
    bool progressed = false;
    while (result.sent < total) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(packetSize, total - result.sent));
        if (channel.getWritableSize() < static_cast<int>(n)) break;
        Vornex::Memory::CPacket packet(n, 0);
        uint8_t* bytes = packet.getBuffer();
        for (size_t i = 0; i < n; ++i) bytes[i] = streamByte(seed, result.sent + i);
        if (channel.send(packet) != static_cast<int>(n)) break;
        result.sentHash = fnv1a(result.sentHash, packet.getBuffer(), n);
        result.sent += n;
        progressed = true;
    }
    return progressed;
}

}  // namespace

bool bindLoopbackEnd(LoopbackEnd& end, const char* localIp) {
    end.socket = SocketPtr(new Vornex::DAZEzaruz::Socket(1));
    Vornex::DAZEzaruz::Address local(localIp, 0);
    if (end.socket->bind(local) != 0) return false;
    end.port = local.getPort();
    end.path = Vornex::DAZEzaruz::ConnInfo();
    end.path.fd = end.socket->getFd();
    snprintf(end.path.local.ip, sizeof end.path.local.ip, "%s", localIp);
    end.path.local.port = end.port;
    return true;
}

void setPeerPort(LoopbackEnd& end, int peerPort, const char* peerIp) {
    snprintf(end.path.remote.ip, sizeof end.path.remote.ip, "%s", peerIp);
    end.path.remote.port = peerPort;
}

P2PChannelPtr createPtcpChannel(LoopbackEnd& end, int bufferBytes) {
    P2PChannelPtr channel;
    CP2pChannelMng::create(channel, 0, bufferBytes, bufferBytes, ChannelReadable(), &end.path,
                           end.socket, "check@loopback", linkThroughP2P, 0, transTypePtcp, "check", "", 0, true, 0);
    return channel;
}

void releaseChannel(P2PChannelPtr& channel) {
    if (!channel) return;
    channel->stopRecvTimer();
    CP2pChannelMng::removeChannel(channel);
    channel.reset();
}

bool waitConnected(CP2PChannel& channel) {
    for (;;) {
        channel.heartbeat(monotonicMilliseconds());
        int state = channel.getState();
        if (state == ptcpChannelStateConnSuccess) return true;
        if (state != ptcpChannelStateConnStart) return false;
        Vornex::Infra::CThread::sleep(5);
    }
}

TransferResult exchange(CP2PChannel& channel, uint32_t outSeed, uint32_t inSeed, uint64_t total, size_t packetSize,
                        uint64_t limitMs, int64_t inTotal) {
    TransferResult result;
    const uint64_t expected = inTotal < 0 ? total : static_cast<uint64_t>(inTotal);
    const uint64_t start = monotonicMilliseconds();
    uint64_t lastDelivery = 0;
    while (monotonicMilliseconds() - start < limitMs) {
        bool progressed = queueMore(channel, outSeed, total, packetSize, result);
        uint64_t before = result.received;
        takeWaiting(channel, inSeed, expected, result, lastDelivery);
        if (result.sent == total && result.received >= expected) break;
        if (!progressed && before == result.received) Vornex::Infra::CThread::sleep(1);
    }
    result.elapsedMs = monotonicMilliseconds() - start;
    result.complete = result.sent == total && result.received == expected && result.mismatches == 0;
    return result;
}

double goodputMbit(const TransferResult& result) {
    return result.elapsedMs == 0 ? 0 : static_cast<double>(result.received) * 8 / 1000.0 / static_cast<double>(result.elapsedMs);
}

void printFigures(FILE* out, const char* label, CP2PChannel& channel) {
    ChannelPerf perf;
    channel.getPerformance(perf);
    fprintf(out,
            "PERF %s sendKB=%" PRIu64 " recvKB=%" PRIu64 " sendRate=%.0f recvRate=%.0f avgSendRate=%.0f "
            "avgRecvRate=%.0f loss=%.4f live=%" PRIu64 " rtt=%d rto=%d inFlight=%u transport=%u\n",
            label, perf.sendKBytes, perf.recvKBytes, perf.sendRate, perf.recvRate, perf.avgSendRate, perf.avgRecvRate,
            perf.lossRatio, perf.liveSeconds, perf.rtt, perf.rto, perf.packetsInFlight, perf.transport);
    CReportStat report;
    channel.getChannelStat(report);
    fprintf(out,
            "STAT %s bandWidth=%u rtt=%u leftCvdBuf=%u leftSndBuf=%u rto=%u unackSize=%u retransTotal=%" PRIu64
            " delayTime=%" PRIu64 " transType=%u\n",
            label, report.bandWidth, report.rtt, report.leftCvdBuf, report.leftSndBuf, report.rto, report.unackSize,
            report.retransTotal, report.delayTime, report.transType);
}

void printResult(FILE* out, const char* label, const TransferResult& result) {
    fprintf(out,
            "RESULT %s sent=%" PRIu64 " sentHash=%016" PRIx64 " received=%" PRIu64 " receivedHash=%016" PRIx64
            " mismatches=%" PRIu64 " ms=%" PRIu64 " gapMs=%" PRIu64 " goodputMbit=%.1f complete=%d\n",
            label, result.sent, result.sentHash, result.received, result.receivedHash, result.mismatches,
            result.elapsedMs, result.longestGapMs, goodputMbit(result), result.complete ? 1 : 0);
}

}  // namespace PtcpCheck
