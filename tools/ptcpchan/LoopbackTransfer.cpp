/*
 * Sends a seeded byte stream over a channel while checking the one coming back, and provides the
 * sockets, channels and report lines this needs. A UDP-style end is bound, told its peer's port
 * and then made into a channel, while a TCP end connects first; exchange() then alternates between
 * queueing and taking until both streams are through or nothing has moved for the limit. Packets
 * arrive either straight from the channel, where recv() shows one and popRecv() removes it, or
 * through a PacketInbox that onReadable() fills under a lock. In the second case only the inbox
 * pops the channel.
 */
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

// Also the length of a keep-alive, so size alone does not tell the two apart.
constexpr size_t kFrameHeader = 12;
// The largest value the two length bytes of the frame header can hold.
constexpr uint32_t kMaxFramePayload = 65535;

// The stream's bytes of one packet taken: all of it, or the payload of a
// tunnel data frame whose header must say version 1, type 0 and the
// payload's length. Null (and *size 0) for a frame with a wrong header.
const uint8_t* streamPart(const Vornex::Memory::CPacket& packet, bool tunnelFrames, size_t* size) {
    const uint8_t* bytes = packet.getBuffer();
    *size = packet.size();
    if (!tunnelFrames) return bytes;
    // The size is tested first, so the header bytes exist and the subtraction cannot wrap. A
    // 1412-byte packet must carry 0x05 and 0x78 in bytes 2 and 3: 5 * 256 + 120 = 1400.
    if (*size < kFrameHeader || bytes[0] != 0x10 || ((bytes[2] << 8) | bytes[3]) != static_cast<int>(*size - kFrameHeader)) {
        *size = 0;
        return nullptr;
    }
    *size -= kFrameHeader;
    return bytes + kFrameHeader;
}

// Whether the packet's bytes are the stream's next ones.
bool nextOfStream(const uint8_t* bytes, size_t size, uint32_t seed, uint64_t at) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != streamByte(seed, at + i)) return false;
    }
    return true;
}

// Takes the stream's packets waiting on the channel, checking them; what the
// peer sends after its stream is left queued. A peer that finished first
// sends keep-alives while this end still takes its stream (a loaded machine
// starts the two ends apart): they are neither stream nor progress, unless
// the stream itself holds those very bytes there.
void takeWaiting(CP2PChannel& channel, PacketInbox* inbox, uint32_t seed, uint64_t total, bool tunnelFrames,
                 TransferResult& result, uint64_t& lastMs) {
    Vornex::Memory::CPacket packet;
    bool took = false;
    // The total is tested before a packet is fetched, which is what leaves later packets queued.
    // The last packet taken may still carry the count past the total.
    while (result.received < total && (inbox != nullptr ? inbox->take(packet) : channel.recv(packet) > 0)) {
        size_t size = 0;
        const uint8_t* bytes = streamPart(packet, tunnelFrames, &size);
        // In tunnel mode a keep-alive yields null here, since its first byte is not 0x10. Without
        // frames its twelve bytes are compared with the stream at the current position, and a
        // match is counted as data.
        if (isKeepAlive(packet) && (bytes == nullptr || !nextOfStream(bytes, size, seed, result.received))) {
            if (inbox == nullptr) channel.popRecv();
            continue;
        }
        took = true;
        // A frame with a wrong header adds one mismatch and no bytes, so the position stays put
        // and the transfer can no longer count as complete.
        if (bytes == nullptr) ++result.mismatches;
        for (size_t i = 0; i < size; ++i) {
            // Positions are relative to the count before this packet, so received must be advanced
            // only after the loop.
            if (bytes[i] != streamByte(seed, result.received + i)) ++result.mismatches;
        }
        if (size != 0) result.receivedHash = fnv1a(result.receivedHash, bytes, size);
        result.received += size;
        if (inbox == nullptr) channel.popRecv();
    }
    if (!took) return;
    uint64_t now = monotonicMilliseconds();
    // Zero means nothing was delivered yet, so the wait for the first delivery is not taken as a
    // gap.
    if (lastMs != 0) result.longestGapMs = std::max(result.longestGapMs, now - lastMs);
    lastMs = now;
}

// Frame payload sizes from 1 to 65535, the same sequence on every run.
struct FrameSizes {
    uint64_t state;
    // The product wraps at 64 bits, which is harmless here; adding 1 gives seed 0 a nonzero start.
    explicit FrameSizes(uint32_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    size_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Uses the upper 31 bits, because the low bits of such a generator repeat after short
        // periods. The remainder is 0 to 65534, so adding 1 gives 1 to 65535.
        return static_cast<size_t>((state >> 33) % kMaxFramePayload) + 1;
    }
};

// Queues packets until the channel takes no more or the stream is sent.
bool queueMore(CP2PChannel& channel, uint32_t seed, uint64_t total, size_t packetSize, FrameSizes* frames,
               size_t& nextPayload, TransferResult& result) {
    bool progressed = false;
    while (result.sent < total) {
        // A drawn size is kept across calls until its frame is sent, so a full channel does not
        // change the sequence of sizes.
        if (frames != nullptr && nextPayload == 0) nextPayload = frames->next();
        size_t want = frames != nullptr ? nextPayload : packetSize;
        // The last packet is cut to what remains: 10485760 bytes in packets of 1400 make 7489 full
        // ones and one of 1160.
        size_t n = static_cast<size_t>(std::min<uint64_t>(want, total - result.sent));
        size_t header = frames != nullptr ? kFrameHeader : 0;
        // Header and payload must fit together. The signed comparison also treats a negative
        // writable size as no room.
        if (channel.getWritableSize() < static_cast<int>(header + n)) break;
        Vornex::Memory::CPacket packet(header + n, 0);
        uint8_t* bytes = packet.getBuffer();
        if (frames != nullptr) {
            memset(bytes, 0, kFrameHeader);
            bytes[0] = 0x10;  // version 1, type 0 (data)
            bytes[2] = static_cast<uint8_t>(n >> 8);
            bytes[3] = static_cast<uint8_t>(n);
        }
        for (size_t i = 0; i < n; ++i) bytes[header + i] = streamByte(seed, result.sent + i);
        // When the channel does not take the whole packet, count, hash and drawn size stay
        // unchanged, so the next call builds the same bytes again.
        if (channel.send(packet) != static_cast<int>(header + n)) break;
        result.sentHash = fnv1a(result.sentHash, bytes + header, n);
        result.sent += n;
        nextPayload = 0;
        progressed = true;
    }
    return progressed;
}

}  // namespace

// The first byte differs from a data frame's 0x10, so streamPart() refuses it as stream data.
Vornex::Memory::CPacket makeKeepAlive() {
    Vornex::Memory::CPacket ping(kFrameHeader, 0);
    memset(ping.getBuffer(), 0, kFrameHeader);
    ping.getBuffer()[0] = 0x13;
    return ping;
}

// Compares the whole packet, since a stream packet may also be twelve bytes long or begin with
// 0x13.
bool isKeepAlive(const Vornex::Memory::CPacket& packet) {
    static const uint8_t kZeros[kFrameHeader - 1] = {};
    return packet.size() == kFrameHeader && packet.getBuffer()[0] == 0x13 &&
           memcmp(packet.getBuffer() + 1, kZeros, sizeof kZeros) == 0;
}

// Empties the channel into the inbox in arrival order. Does nothing while no channel has been set.
void PacketInbox::onReadable(uint64_t, uint32_t) {
    CP2PChannel* channel = m_channel.load();
    if (channel == nullptr) return;
    Vornex::Memory::CPacket packet;
    std::lock_guard<std::mutex> guard(m_lock);  // a packet and the channel's count of it go together
    while (channel->recv(packet) > 0) {
        m_packets.push_back(packet);
        // Counts whole packets, with frame headers and keep-alives, because the channel's receive
        // figure is checked against this sum.
        m_took += packet.size();
        packet = Vornex::Memory::CPacket();
        channel->popRecv();
    }
}

// Hands out the oldest packet without touching the channel, which onReadable() has already popped.
bool PacketInbox::take(Vornex::Memory::CPacket& out) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_packets.empty()) return false;
    out = m_packets.front();
    m_packets.pop_front();
    return true;
}

// Port 0 lets the system choose, and the chosen port is read back from the address after bind().
// On failure the port and path are left as they were.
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

// Call it after bindLoopbackEnd(), which resets the whole path, and before creating the channel,
// which is given that path.
void setPeerPort(LoopbackEnd& end, int peerPort, const char* peerIp) {
    snprintf(end.path.remote.ip, sizeof end.path.remote.ip, "%s", peerIp);
    end.path.remote.port = peerPort;
}

// Without an inbox the channel gets an empty delegate, and exchange() polls recv() itself.
static ChannelReadable readableOf(PacketInbox* inbox) { return inbox != nullptr ? inbox->delegate() : ChannelReadable(); }

P2PChannelPtr createPtcpChannel(LoopbackEnd& end, int bufferBytes, PacketInbox* inbox) {
    P2PChannelPtr channel;
    CP2pChannelMng::create(channel, 0, bufferBytes, bufferBytes, readableOf(inbox), &end.path,
                           end.socket, "check@loopback", linkThroughP2P, 0, transTypePtcp, "check", "", 0, true, 0);
    return channel;
}

P2PChannelPtr createNoltChannel(LoopbackEnd& end, int bufferBytes, int sessionId, const std::string& sVersion,
                                PacketInbox* inbox) {
    P2PChannelPtr channel;
    CP2pChannelMng::create(channel, 0, bufferBytes, bufferBytes, readableOf(inbox), &end.path, end.socket,
                           "check@loopback", linkThroughP2P, kNoltChannelSize, transTypeNolt, "check", sVersion,
                           sessionId, true, 0);
    return channel;
}

// Returns an empty pointer when the connection fails; test it before createTcpChannel(), which
// uses the socket at once.
SocketPtr connectTcp(int port) {
    SocketPtr socket(new Vornex::DAZEzaruz::Socket(0));
    Vornex::DAZEzaruz::Address relay("127.0.0.1", static_cast<unsigned short>(port));
    if (socket->connect(relay, 5000) != 0) return SocketPtr();
    return socket;
}

P2PChannelPtr createTcpChannel(SocketPtr socket, int bufferBytes, PacketInbox* inbox) {
    P2PChannelPtr channel;
    Vornex::DAZEzaruz::ConnInfo path{};
    path.fd = socket->getFd();
    snprintf(path.remote.ip, sizeof path.remote.ip, "127.0.0.1");
    // The transport argument is the same as for a PTCP channel; the link kind is what selects the
    // TCP relay.
    CP2pChannelMng::create(channel, 0, bufferBytes, bufferBytes, readableOf(inbox), &path, socket, "check@loopback",
                           linkThroughTcpRelay, 0, transTypePtcp, "check", "", 0, true, 0);
    return channel;
}

// Stops the receive timer before the manager drops the channel, and gives up the caller's
// reference last. The pointer is then empty, so a second call does nothing.
void releaseChannel(P2PChannelPtr& channel) {
    if (!channel) return;
    channel->stopRecvTimer();
    CP2pChannelMng::removeChannel(channel);
    channel.reset();
}

// Drives the handshake by heartbeats about 5 ms apart. It has no limit of its own and returns once
// the channel leaves its starting state.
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
                        uint64_t limitMs, int64_t inTotal, bool tunnelFrames, PacketInbox* inbox,
                        std::atomic<uint64_t>* moved) {
    TransferResult result;
    FrameSizes frames(outSeed);
    size_t nextPayload = 0;
    // A negative inTotal means the peer sends as much as this end; 0 means it sends nothing.
    const uint64_t expected = inTotal < 0 ? total : static_cast<uint64_t>(inTotal);
    const uint64_t start = monotonicMilliseconds();
    uint64_t lastDelivery = 0;
    uint64_t lastMove = start;
    // The limit bounds standstill, not duration: with 120000 ms a long transfer goes on as long as
    // stream bytes move within each two minutes. Skipped keep-alives do not extend it.
    while (monotonicMilliseconds() - lastMove < limitMs) {
        // The tick of the layer above: a TCP-relay channel flushes what its
        // socket could not take at the last send.
        channel.heartbeat(monotonicMilliseconds());
        bool progressed =
            queueMore(channel, outSeed, total, packetSize, tunnelFrames ? &frames : nullptr, nextPayload, result);
        uint64_t before = result.received;
        takeWaiting(channel, inbox, inSeed, expected, tunnelFrames, result, lastDelivery);
        if (progressed || before != result.received) {
            lastMove = monotonicMilliseconds();
            if (moved != nullptr) moved->store(result.sent + result.received);
        }
        // Sent means accepted by the channel, not delivered, so bytes may still be queued here.
        // Receiving too much also ends the loop, but fails the equality test for completeness
        // below.
        if (result.sent == total && result.received >= expected) break;
        if (!progressed && before == result.received) Vornex::Infra::CThread::sleep(1);
    }
    result.elapsedMs = monotonicMilliseconds() - start;
    result.complete = result.sent == total && result.received == expected && result.mismatches == 0;
    return result;
}

// Takes the queue as empty once the writable size reaches bufferBytes, so pass the size the
// channel was created with. The stall time restarts whenever the writable size changes.
bool flushSendQueue(CP2PChannel& channel, int bufferBytes, uint64_t stallMs) {
    int writable = channel.getWritableSize();
    uint64_t lastMove = monotonicMilliseconds();
    while (writable < bufferBytes && monotonicMilliseconds() - lastMove < stallMs) {
        channel.heartbeat(monotonicMilliseconds());
        const int now = channel.getWritableSize();
        if (now != writable) lastMove = monotonicMilliseconds();
        writable = now;
        if (writable < bufferBytes) Vornex::Infra::CThread::sleep(1);
    }
    return writable >= bufferBytes;
}

double goodputMbit(const TransferResult& result) {
    // Bytes * 8 / 1000 / ms gives Mbit/s: 10485760 bytes in 1000 ms are 83.9. A transfer of 0 ms
    // reports 0 instead of dividing by it.
    return result.elapsedMs == 0 ? 0 : static_cast<double>(result.received) * 8 / 1000.0 / static_cast<double>(result.elapsedMs);
}

void printFigures(FILE* out, const char* label, CP2PChannel& channel, PacketInbox* inbox) {
    ChannelPerf perf;
    CReportStat report;
    uint64_t took = 0;
    {
        // Holds the inbox still while the figures and its byte count are read, so that no packet
        // falls between them. The lock ends with this block, before the printing.
        std::unique_lock<std::mutex> paused;
        if (inbox != nullptr) paused = inbox->pause();
        channel.getPerformance(perf);
        channel.getChannelStat(report);
        if (inbox != nullptr) took = inbox->tookBytes();
    }
    fprintf(out,
            "PERF %s sendKB=%" PRIu64 " recvKB=%" PRIu64 " sendRate=%.0f recvRate=%.0f avgSendRate=%.0f "
            "avgRecvRate=%.0f loss=%.4f live=%" PRIu64 " rtt=%d rto=%d inFlight=%u transport=%u",
            label, perf.sendKBytes, perf.recvKBytes, perf.sendRate, perf.recvRate, perf.avgSendRate, perf.avgRecvRate,
            perf.lossRatio, perf.liveSeconds, perf.rtt, perf.rto, perf.packetsInFlight, perf.transport);
    // Printed only with an inbox; runPair() needs this field to check recvKB.
    if (inbox != nullptr) fprintf(out, " took=%" PRIu64, took);
    fputc('\n', out);
    fprintf(out,
            "STAT %s bandWidth=%u rtt=%u leftCvdBuf=%u leftSndBuf=%u rto=%u unackSize=%u retransTotal=%" PRIu64
            " delayTime=%" PRIu64 " transType=%u\n",
            label, report.bandWidth, report.rtt, report.leftCvdBuf, report.leftSndBuf, report.rto, report.unackSize,
            report.retransTotal, report.delayTime, report.transType);
}

// runPair() splits this line at spaces and compares the hashes as text, so keep the key=value form
// and the fixed 16 digits.
void printResult(FILE* out, const char* label, const TransferResult& result) {
    fprintf(out,
            "RESULT %s sent=%" PRIu64 " sentHash=%016" PRIx64 " received=%" PRIu64 " receivedHash=%016" PRIx64
            " mismatches=%" PRIu64 " ms=%" PRIu64 " gapMs=%" PRIu64 " goodputMbit=%.1f complete=%d\n",
            label, result.sent, result.sentHash, result.received, result.receivedHash, result.mismatches,
            result.elapsedMs, result.longestGapMs, goodputMbit(result), result.complete ? 1 : 0);
}

}  // namespace PtcpCheck
