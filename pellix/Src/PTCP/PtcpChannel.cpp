/*
 * Runs one PTCP connection as a P2P channel. Starting it sets the transport's options, binds the
 * path's socket and then connects or listens; after that, notifications from the transport's
 * threads move the channel state. Packet calls pass straight through to m_ptcp. Two periodic
 * checks end a channel that gets nowhere: heartbeat covers the connecting phase, and
 * longTimeTaskDeal covers silence once connected. Both statistics calls go through perform, which
 * turns the engine's counters into the channel's own figures.
 */
#include "PTCP/PtcpChannel.h"

#include <cinttypes>

#include "Infra3/Time.h"
#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/ReportStat.h"
#include "PTCP/ChannelLog.h"
#include "PTCP/PhonyTcpTransport.h"

namespace Vornex {
namespace Tou {

namespace {

constexpr int kDelayedAckMs = 10;
constexpr uint32_t kBytesPerFlightPacket = 1200;

}  // namespace

CPtcpChannel::CPtcpChannel(int ptcpValue, int sendBufSize, int recvBufSize, const ChannelReadable& readable,
                           const DAZEzaruz::ConnInfo* path, SocketPtr socket, const char* deviceKey, int linkType,
                           const char* pid)
    : CP2PChannel(sendBufSize, recvBufSize, readable, path, socket, deviceKey, linkType, pid),
      m_ptcp(new CPtcp(this, ptcpValue), PTCPDeleter()) {
    CHANNEL_LOG(4, "create PtcpChannel[%p]\n", static_cast<void*>(this));
}

CPtcpChannel::~CPtcpChannel() {
    CHANNEL_LOG(4, "~CPtcpChannel [%p][%u]\r\n", static_cast<void*>(this), getChannelId());
    // The CPtcp holds this channel as its notification target, so it has to go before the channel
    // does. close is what destroys it; PTCPDeleter does nothing, so the reset afterwards only
    // drops a pointer that is already dead.
    m_ptcp->close();
    m_ptcp.reset();
}

void CPtcpChannel::onConnect(int error) {
    (void)error;
    // Refreshed before the state turns connected: longTimeTaskDeal judges silence as soon as it
    // sees that state, and would otherwise count the time spent connecting.
    setLastRecvTime(channelSilenceNowMs());
    // A channel that already failed stays failed: its owner is tearing it down.
    if (!setConnectedUnlessFailed()) {
        CHANNEL_LOG(2, "ptcp connect after failure ignored, state[%d] ptcpChannel[%p]\n", getState(),
                    static_cast<void*>(this));
        return;
    }
    CHANNEL_LOG(4, "ptcp connect sucess, ptcpChannel[%p]\n", static_cast<void*>(this));
}

// The error code is only logged; the close reason is the same for every code.
void CPtcpChannel::onException(int error) {
    CHANNEL_LOG(2, "CPtcpChannel::onException: PTCP disconnect[%d]!\n", error);
    setState(ptcpChannelStateDisconnect);
    setCloseReason(closeReasonException);
}

void CPtcpChannel::onClose() { CHANNEL_LOG(2, "CPtcpChannel::onClose: ptcp close!\n"); }

bool CPtcpChannel::start(bool active) {
    const int packetMode = 1;
    const int ackDelay = kDelayedAckMs;
    m_ptcp->setsockopt(CPhonyTcpTransport::optPacketMode, &packetMode, sizeof(int));
    m_ptcp->setsockopt(CPhonyTcpTransport::optSendBuffer, &m_sendBufSize, sizeof(int));
    m_ptcp->setsockopt(CPhonyTcpTransport::optRecvBuffer, &m_recvBufSize, sizeof(int));
    m_ptcp->setsockopt(CPhonyTcpTransport::optAckDelay, &ackDelay, sizeof(int));
    bool ok = false;
    int fd = m_socket ? m_socket->getFd() : -1;
    if (m_ptcp->bind(fd) < 0) {
        CHANNEL_LOG(1, "ptcp bind fd[%d] fail\n", fd);
        setState(ptcpChannelStateConnFail);
    } else {
        // Set before connect or listen, because onConnect comes on a transport thread and could
        // run before either returns. Setting it afterwards could overwrite the connected state.
        setState(ptcpChannelStateConnStart);
        DAZEzaruz::ConnInfo path;
        getConnInfo(path);
        // Ends the string inside its fixed array, so that reading the address as text cannot run
        // past the field even when it was filled to the last byte.
        path.remote.ip[sizeof path.remote.ip - 1] = '\0';
        int rc = active ? m_ptcp->connect(path.remote.ip, path.remote.port)
                        : m_ptcp->listen(path.remote.ip, path.remote.port);
        if (rc < 0) {
            CHANNEL_LOG(1, active ? "ptcp connect port:%d fail\n" : "ptcp listen port:%d fail\n", path.remote.port);
            setState(ptcpChannelStateConnFail);
        } else {
            ok = true;
            if (!active) {
                CHANNEL_LOG(4, "%p listen port[%d] fd[%d]\n", static_cast<void*>(this), path.remote.port, fd);
            }
        }
    }
    setStartTime(connectClockNowMs());
    setLastRecvTime(channelSilenceNowMs());
    return ok;
}

bool CPtcpChannel::connect() { return start(true); }

bool CPtcpChannel::listen() { return start(false); }

void CPtcpChannel::heartbeat(uint64_t nowMs) {
    int state = 0;
    // checkConnectTimeout makes the decision. What is left here is logging and, on a time-out, the
    // close reason; this switch sets no state itself.
    switch (checkConnectTimeout(nowMs, &state)) {
        case connectCheckNothing:
            return;
        case connectCheckConnected:
            CHANNEL_LOG(4, "ptcp channel connect success, ptcpChannel[%p]\r\n", static_cast<void*>(this));
            return;
        case connectCheckTimedOut:
            setCloseReason(closeReasonConnTimeout);
            CHANNEL_LOG(1, "state[%d:%s] ptcpChannel[%p]\n", ptcpChannelStateConnFail,
                        ptcpChannelStateText(ptcpChannelStateConnFail).c_str(), static_cast<void*>(this));
            return;
        case connectCheckBadState:
            CHANNEL_LOG(1, "error ptcp channel state[%d]\r\n", state);
            return;
    }
}

void CPtcpChannel::longTimeTaskDeal(uint64_t nowMs) {
    if (getState() != ptcpChannelStateConnSuccess) return;
    // Held to the end, so the silence that is judged and the time that is logged come from the
    // same m_lastRecvTime.
    Infra::CMutexGuard guard(m_recvTimeLock);
    const uint64_t silenceLimit = channelSilenceTimeoutMs.load();
    // The caller read nowMs before this lock was taken, so a later receive time is possible. With
    // nowMs 1000 and a last receive at 1005 the silence is 0; a plain unsigned subtraction would
    // wrap to a huge value and end a live channel.
    const uint64_t silent = nowMs > m_lastRecvTime ? nowMs - m_lastRecvTime : 0;
    DAZEzaruz::ConnInfo path;
    if (silent <= silenceLimit) {
        // The network says the peer is gone (nothing listens on its port
        // any more: a device that crashed or restarted, a relay's agent that
        // went with its relay): the channel ends sooner, once that was said
        // again and again and nothing came for two keep-alive periods. One
        // stray refusal, or refusals while datagrams still come, end nothing.
        uint32_t refusals = 0;
        // The silence test comes first, so the transport is asked only after a long enough quiet
        // spell. If getsockopt fails, the refusal count is unknown and the channel stays up.
        if (silent < channelPeerRefusedSilenceMs ||
            m_ptcp->getsockopt(CPhonyTcpTransport::optPeerRefusals, &refusals) != 0 ||
            !channelPeerRefusedEnds(silent, refusals))
            return;
        getConnInfo(path);
        CHANNEL_LOG(2, "%p ptcp channel peer unreachable![%" PRIu64 "] [%" PRIu64 "], %u refusals, remote port<%d>\n",
                    static_cast<void*>(this), nowMs, m_lastRecvTime, refusals, path.remote.port);
    } else {
        getConnInfo(path);
        CHANNEL_LOG(2, "%p ptcp channel heartbeat timeout![%" PRIu64 "] [%" PRIu64 "], remote port<%d>\n",
                    static_cast<void*>(this), nowMs, m_lastRecvTime, path.remote.port);
    }
    // Reached by both endings, so an unreachable peer and plain silence give the same close
    // reason; only the log tells them apart.
    setState(ptcpChannelStateDisconnect);
    setCloseReason(closeReasonHeartbeatTimeout);
}

int CPtcpChannel::getWritableSize() {
    // Stays 0 if getsockopt writes nothing, so the caller then sees a channel without room.
    uint32_t value = 0;
    m_ptcp->getsockopt(CPhonyTcpTransport::optSendFree, &value);
    return static_cast<int>(value);
}

int CPtcpChannel::send(Memory::CPacket& packet) { return m_ptcp->send(packet); }

int CPtcpChannel::writev(Memory::CPacket* packets, int count, int* sent) { return m_ptcp->writev(packets, count, sent); }

// The packet stays at the front: until popRecv is called, the next recv gives the same one again.
int CPtcpChannel::recv(Memory::CPacket& packet) { return m_ptcp->peek(packet); }

void CPtcpChannel::popRecv() { m_ptcp->pop(); }

int CPtcpChannel::setsockopt(int option, const int* value, int len) { return m_ptcp->setsockopt(option, value, len); }

void CPtcpChannel::stopRecvTimer() {
    m_ptcp->stopRecvTimer();
    CHANNEL_LOG(4, "Stop RecvTimer [%p][%u]\r\n", static_cast<void*>(this), getChannelId());
}

void CPtcpChannel::getTraceInfo(ChannelTrace& trace) { m_ptcp->getTraceInfo(trace); }

void CPtcpChannel::perform(ChannelPerf& perf, PtcpStat& stat) {
    // Passing false leaves the statistics window running, so asking for figures does not restart
    // the averaging of sendRate and recvRate.
    m_ptcp->perform(&stat, false);
    const uint64_t liveMs = liveMilliseconds();
    perf.liveSeconds = liveMs / 1000;
    // Whole units of 1024 bytes, rounded down: 2047 bytes read as 1. The two averages below are
    // worked out from these rounded figures.
    perf.recvKBytes = stat.bytesRecv >> 10;
    perf.sendKBytes = stat.bytesSent >> 10;
    // Resent bytes over bytes accepted once: 3000 resent of 100000 accepted gives 0.03. Repeated
    // resends of the same data can take it above 1. With nothing sent it is 0, which avoids
    // dividing by zero.
    perf.lossRatio = stat.bytesSent == 0 ? 0 : static_cast<double>(stat.lostBytes) / static_cast<double>(stat.bytesSent);
    perf.recvRate = stat.recvRate;
    perf.sendRate = stat.sendRate;
    // Nothing received yet: both averages read 0.
    perf.avgRecvRate = stat.bytesRecv == 0 ? 0 : averageKbit(perf.recvKBytes, liveMs);
    perf.avgSendRate = stat.bytesRecv == 0 ? 0 : averageKbit(perf.sendKBytes, liveMs);
    perf.rtt = static_cast<int>(stat.srtt);
    perf.rto = static_cast<int>(stat.rto);
    // An estimate that takes each packet as 1200 bytes, rounded down: 6000 bytes in flight read as
    // 5 packets, 1199 as 0.
    perf.packetsInFlight = stat.bytesInFlight / kBytesPerFlightPacket;
    perf.transport = transTypePtcp;
}

void CPtcpChannel::getPerformance(ChannelPerf& perf) {
    PtcpStat stat;
    perform(perf, stat);
}

// Merges two snapshots taken one after the other, so their figures may differ by a moment.
// Bandwidth, rtt, free send space and delay come from the trace; the other figures come from
// perform, directly or derived.
void CPtcpChannel::getChannelStat(CReportStat& report) {
    ChannelPerf perf;
    PtcpStat stat;
    perform(perf, stat);
    ChannelTrace trace;
    getTraceInfo(trace);
    report.bandWidth = static_cast<uint32_t>(trace.bandwidth);
    report.rtt = static_cast<uint32_t>(trace.rtt);
    report.leftCvdBuf = stat.freeRecvBytes;
    report.congestWnd = stat.congestionWindow;
    report.unackSize = stat.bytesInFlight;
    report.leftSndBuf = static_cast<uint32_t>(trace.freeSendBytes);
    report.rto = stat.rto;
    report.delayTime = trace.delayMs;
    report.sendLoss = stat.lostBytes;
    report.retransTotal = stat.retransBytes;
    report.liveTime = perf.liveSeconds;
    report.sendRate = stat.sendRate;
    report.recvRate = stat.recvRate;
    report.lostRate = perf.lossRatio;
    report.avgSendRate = perf.avgSendRate;
    report.avgRecvRate = perf.avgRecvRate;
    report.flightData = perf.packetsInFlight;
    report.transType = transTypePtcp;
}

}  // namespace Tou
}  // namespace Vornex
