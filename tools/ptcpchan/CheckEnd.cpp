// One end of the check, run as a child process of the pair.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cstdio>
#include <cstring>
#include <string>

#include "CheckOptions.h"
#include "Infra3/Thread.h"
#include "Infra3/Time.h"
#include "Infra3/TouLog.h"
#include "LoopbackTransfer.h"
#include "Memory/Packet.h"
#include "PTCP/ChannelTypes.h"

namespace PtcpCheck {

namespace {

constexpr uint32_t kListenSeed = 0x4c49;   // stream the listening end sends
constexpr uint32_t kConnectSeed = 0x434f;  // stream the connecting end sends

constexpr int kKeepAliveMs = 50;

// Waits up to ms for a line on stdin; false when none came.
bool commandWaiting(int ms) {
    pollfd p{0, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// While waiting for the next command the ends keep the channel busy with a
// small packet every few ms and throw away what arrives, so that silence
// starts only when a peer really stops.
void keepAlive(Vornex::Tou::CP2PChannel& channel, PacketInbox& inbox) {
    // A tunnel keep-alive, which a TCP-relay stream can cut too.
    Vornex::Memory::CPacket ping = makeKeepAlive();
    channel.send(ping);
    Vornex::Memory::CPacket packet;
    while (inbox.take(packet)) {
    }
}

// Ends the process when the transfer has moved nothing for its limit and a
// grace time. It runs on a thread of its own, so an engine that blocks the
// transfer loop cannot keep it from firing.
class TransferWatchdog {
public:
    TransferWatchdog(const char* label, uint64_t limitMs, const std::atomic<uint64_t>& moved, FILE* out)
        : m_thread([this, label, limitMs, &moved, out] {
              std::unique_lock<std::mutex> lock(m_mutex);
              uint64_t seen = moved.load();
              auto still = std::chrono::steady_clock::now();
              while (!m_cv.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_done; })) {
                  const auto now = std::chrono::steady_clock::now();
                  if (moved.load() != seen) {
                      seen = moved.load();
                      still = now;
                  } else if (now - still >= std::chrono::milliseconds(limitMs + kGraceMs)) {
                      fprintf(out, "FAIL %s transfer stood still %llu ms past its limit\n", label,
                              static_cast<unsigned long long>(kGraceMs));
                      fflush(out);
                      _exit(1);
                  }
              }
          }) {}
    ~TransferWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    static constexpr uint64_t kGraceMs = 5000;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;  // last: starts once the members above exist
};

void printCpu(FILE* out, const char* label) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    fprintf(out, "CPU %s userS=%.3f sysS=%.3f\n", label, seconds(usage.ru_utime), seconds(usage.ru_stime));
}

bool readCommand(std::string& line) {
    char text[128];
    if (fgets(text, sizeof text, stdin) == nullptr) return false;
    line.assign(text, strcspn(text, "\r\n"));
    return true;
}

// Drives the silence supervision until the channel is lost or the limit passes.
void watchSilence(Vornex::Tou::CP2PChannel& channel, const char* label, uint64_t limitMs, FILE* out) {
    const uint64_t start = Vornex::Infra::monotonicMilliseconds();
    const uint64_t quietAtStart = start - channel.getLastRecvTime();
    while (Vornex::Infra::monotonicMilliseconds() - start < limitMs) {
        channel.longTimeTaskDeal(Vornex::Infra::monotonicMilliseconds());
        if (channel.getState() == Vornex::Tou::ptcpChannelStateDisconnect) break;
        Vornex::Infra::CThread::sleep(20);
    }
    fprintf(out, "SILENCE %s state=%d reason=%d quietAtStartMs=%llu afterMs=%llu\n", label, channel.getState(),
           channel.getCloseReason(), static_cast<unsigned long long>(quietAtStart),
           static_cast<unsigned long long>(Vornex::Infra::monotonicMilliseconds() - start));
}

}  // namespace

namespace {

constexpr int kSubChannelSession = 0x5eed;

Vornex::Tou::P2PChannelPtr buildChannel(const CheckOptions& options, LoopbackEnd& end, int peerPort,
                                        PacketInbox* inbox) {
    switch (options.kind) {
        case ChannelKindOption::ptcp:
            return createPtcpChannel(end, options.bufferBytes, inbox);
        case ChannelKindOption::nolt:
            return createNoltChannel(end, options.bufferBytes, 0, "1.0.0", inbox);
        case ChannelKindOption::noltSub:
            return createNoltChannel(end, options.bufferBytes, kSubChannelSession, "1.0.0", inbox);
        case ChannelKindOption::noltSubHandshake:
            return createNoltChannel(end, options.bufferBytes, kSubChannelSession, "", inbox);
        case ChannelKindOption::tcp: {
            Vornex::Tou::SocketPtr socket = connectTcp(peerPort);
            return socket ? createTcpChannel(socket, options.bufferBytes, inbox) : Vornex::Tou::P2PChannelPtr();
        }
    }
    return Vornex::Tou::P2PChannelPtr();
}

// A sub channel opened without a handshake completes with the peer's noltfd,
// MSS and session id, which the pair relays as the tunnel's SYN and its
// acknowledgement would: "HS <role> <noltfd> <mss> <session>" out,
// "PEERHS <noltfd> <mss> <session>" in.
bool completeWithPeerRecord(Vornex::Tou::CP2PChannel& channel, const char* label, FILE* out) {
    int mss = channel.getMSS();
    if (mss <= 0) mss = kNoltChannelSize + 28;
    fprintf(out, "HS %s %d %d %d\n", label, channel.getFd(), mss, kSubChannelSession);
    fflush(out);
    std::string line;
    Vornex::Tou::ChannelHandshakeInfo info{};
    if (!readCommand(line) || sscanf(line.c_str(), "PEERHS %d %d %d", &info.connId, &info.mss, &info.sessionId) != 3) {
        fprintf(out, "FAIL %s no handshake record of the peer\n", label);
        return false;
    }
    int rc = channel.setHandshakeInfo(info);
    if (rc < 0) {
        fprintf(out, "FAIL %s handshake record refused: %d\n", label, rc);
        channel.setState(Vornex::Tou::ptcpChannelStateDisconnect);
        return false;
    }
    return true;
}

}  // namespace

int runEnd(const CheckOptions& options, FILE* out) {
    setvbuf(stdin, nullptr, _IONBF, 0);  // poll on the descriptor sees every waiting line
    if (!options.verbose) Vornex::Infra::setTouLogLevel(2);
    if (options.silenceMs > 0) Vornex::Tou::channelSilenceTimeoutMs.store(options.silenceMs);
    const bool listening = options.role == "listen";
    const char* label = options.role.c_str();
    const bool overUdp = options.kind != ChannelKindOption::tcp;

    LoopbackEnd end;
    const std::string& ownIp = listening ? options.listenIp : options.connectIp;
    const std::string& peerIp = listening ? options.connectIp : options.listenIp;
    if (overUdp && !bindLoopbackEnd(end, ownIp.c_str())) {
        fprintf(out, "FAIL %s no port to bind\n", label);
        return 1;
    }
    fprintf(out, "PORT %s %d\n", label, end.port);  // 0 over TCP: the pair's forwarder is the peer
    std::string line;
    int peerPort = 0;
    if (!readCommand(line) || sscanf(line.c_str(), "PEER %d", &peerPort) != 1 || peerPort <= 0) {
        fprintf(out, "FAIL %s no peer port\n", label);
        return 1;
    }
    setPeerPort(end, peerPort, peerIp.c_str());

    // The packets are taken on the channel's own thread, as the layer above does.
    PacketInbox inbox;
    Vornex::Tou::P2PChannelPtr channel = buildChannel(options, end, peerPort, &inbox);
    if (channel) inbox.attach(channel.get());
    bool started = channel && (listening ? channel->listen() : channel->connect());
    if (started && options.kind == ChannelKindOption::noltSub) started = completeWithPeerRecord(*channel, label, out);
    if (!started || !waitConnected(*channel)) {
        fprintf(out, "FAIL %s channel did not connect, state %d\n", label, channel ? channel->getState() : -1);
        releaseChannel(channel);
        return 1;
    }
    // One way: the listening end sends, the connecting one only takes.
    const uint64_t sends = options.oneWay && !listening ? 0 : options.bytes;
    const uint64_t takes = options.oneWay && listening ? 0 : options.bytes;
    TransferResult result;
    {
        std::atomic<uint64_t> moved{0};
        TransferWatchdog watchdog(label, options.limitMs, moved, out);
        result = exchange(*channel, listening ? kListenSeed : kConnectSeed, listening ? kConnectSeed : kListenSeed,
                          sends, options.packetSize, options.limitMs, static_cast<int64_t>(takes),
                          options.kind == ChannelKindOption::tcp, &inbox, &moved);
    }
    // The relay channel counts bytes as its socket takes them: its send
    // FIFO drains before the figures are read.
    if (options.kind == ChannelKindOption::tcp) flushSendQueue(*channel, options.bufferBytes, options.limitMs);
    printCpu(out, label);
    printResult(out, label, result);
    printFigures(out, label, *channel, &inbox);
    fprintf(out, "DONE %s\n", label);

    for (;;) {
        if (!commandWaiting(kKeepAliveMs)) {
            keepAlive(*channel, inbox);
            continue;
        }
        if (!readCommand(line) || line == "QUIT") break;
        if (line == "WATCH") watchSilence(*channel, label, options.limitMs, out);
        if (line == "MARK") {
            fprintf(out, "MARK %s quietMs=%llu\n", label,
                   static_cast<unsigned long long>(Vornex::Infra::monotonicMilliseconds() - channel->getLastRecvTime()));
        }
    }
    releaseChannel(channel);
    return result.complete ? 0 : 1;
}

}  // namespace PtcpCheck
