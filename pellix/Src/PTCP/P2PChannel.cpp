/*
 * Keeps the state, times and callbacks that a peer data channel needs whatever transport carries
 * it. A receive notice from the transport stamps the last-receive time and is then passed upward
 * with the channel id, while the connect check moves a channel that takes too long to start to
 * failed, and on a later call to disconnected. Silence is timed on the link clock, connecting on
 * the monotonic clock until the owner switches it. The state is a lock-free atomic; the times,
 * path, id and writable callback sit behind separate mutexes.
 */
#include "PTCP/P2PChannel.h"

#include <cstring>

#include "Client/StateNameRegistry.h"
#include "Infra3/Time.h"
#include "Net/LinkClock.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/FieldText.h"
#include "P2PSDK/LinkRecords.h"

namespace Vornex {
namespace Tou {

std::atomic<uint32_t> channelSilenceTimeoutMs{30000};

// onReadable stamps last-receive times from this clock, so silence must be measured against it and
// not against connectClockNowMs(), which may be the monotonic clock.
uint64_t channelSilenceNowMs() { return linkNowMs(); }

std::string ptcpChannelStateText(int state) {
    char name[256] = {0};
    CStateNameRegistry* registry = CStateNameRegistry::instance();
    if (registry == nullptr || !registry->getPtcpChannelStateName(state, name, sizeof name - 1)) {
        return kUnknownStateName;
    }
    return name;
}

CP2PChannel::CP2PChannel(int sendBufSize, int recvBufSize, const ChannelReadable& readable,
                         const DAZEzaruz::ConnInfo* path, SocketPtr socket, const char* deviceKey, int linkType,
                         const char* pid)
    : m_lastRecvTime(0),
      m_startTime(Infra::monotonicMilliseconds()),
      m_socket(socket),
      m_sendBufSize(sendBufSize),
      m_recvBufSize(recvBufSize),
      m_readable(readable),
      m_connInfo(),
      m_state(ptcpChannelStateInit),
      m_closeReason(closeReasonNone),
      m_deviceKey(deviceKey != nullptr ? deviceKey : ""),
      m_channelId(0),
      m_linkType(linkType),
      m_pid(pid != nullptr ? pid : "") {
    if (path != nullptr) m_connInfo = *path;
}

CP2PChannel::~CP2PChannel() = default;

void CP2PChannel::onReadable(bool touch) {
    uint64_t now = channelSilenceNowMs();
    if (touch) setLastRecvTime(now);
    uint32_t id = getChannelId();
    if (!m_readable.empty()) m_readable(now, id);
}

void CP2PChannel::onWritable() {
    ChannelWritable writable;
    {
        Infra::CMutexGuard guard(m_writableLock);
        // Copied under the lock and called outside it, so the callback may itself call
        // setWritable. In return, a callback that was just replaced can still run once after
        // setWritable has returned.
        writable = m_writable;
    }
    if (!writable.empty()) writable();
}

void CP2PChannel::setWritable(const ChannelWritable& writable) {
    Infra::CMutexGuard guard(m_writableLock);
    m_writable = writable;
}

uint32_t CP2PChannel::getChannelId() {
    Infra::CMutexGuard guard(m_idLock);
    return m_channelId;
}

void CP2PChannel::setChannelId(uint32_t id) {
    Infra::CMutexGuard guard(m_idLock);
    m_channelId = id;
}

int CP2PChannel::getState() { return m_state.load(); }

void CP2PChannel::setState(int state) { m_state.store(state); }

bool CP2PChannel::setConnectedUnlessFailed() {
    int state = m_state.load();
    do {
        if (state == ptcpChannelStateConnFail || state == ptcpChannelStateDisconnect) return false;
    } while (!m_state.compare_exchange_weak(state, ptcpChannelStateConnSuccess));
    return true;
}

CP2PChannel::ConnectCheck CP2PChannel::checkConnectTimeout(uint64_t nowMs, int* state) {
    *state = getState();
    // Settled channels leave here. The success case in the switch below is therefore reached only
    // when the channel connects between the two reads.
    if (*state == ptcpChannelStateConnSuccess) return connectCheckNothing;
    *state = getState();
    switch (*state) {
        case ptcpChannelStateInit:
        case ptcpChannelStateDisconnect:
            return connectCheckNothing;
        case ptcpChannelStateConnFail:
            setState(ptcpChannelStateDisconnect);
            return connectCheckNothing;
        case ptcpChannelStateConnSuccess:
            return connectCheckConnected;
        case ptcpChannelStateConnStart: {
            Infra::CMutexGuard guard(m_startTimeLock);
            // With a start time of 5000 and a time-out of 10000, 15000 is still in time and 15001
            // fails. `*state` keeps the starting state that was read, not the failed one set here.
            if (nowMs <= m_startTime + linkTimeoutMs.load()) return connectCheckNothing;
            setState(ptcpChannelStateConnFail);
            return connectCheckTimedOut;
        }
        default:
            return connectCheckBadState;
    }
}

bool CP2PChannel::connectSupervisionLeft() {
    const int state = getState();
    // Written as exclusions so that an unknown state stays supervised and reaches
    // connectCheckBadState.
    return state != ptcpChannelStateConnSuccess && state != ptcpChannelStateInit &&
           state != ptcpChannelStateDisconnect;
}

void CP2PChannel::keepConnectTimeOnLinkClock() {
    Infra::CMutexGuard guard(m_startTimeLock);
    m_connectOnLinkClock.store(true);
    // Until start() stamps it again, the deadline is read against this
    // clock already (the owner's heartbeat may see the channel starting).
    m_startTime = linkNowMs();
}

uint64_t CP2PChannel::connectClockNowMs() const {
    // Takes no lock, because liveMilliseconds calls it while holding m_startTimeLock.
    return m_connectOnLinkClock.load() ? linkNowMs() : Infra::monotonicMilliseconds();
}

uint64_t CP2PChannel::liveMilliseconds() {
    Infra::CMutexGuard guard(m_startTimeLock);
    uint64_t now = connectClockNowMs();
    return now > m_startTime ? now - m_startTime : 0;
}

double CP2PChannel::averageKbit(uint64_t kbytes, uint64_t liveMs) {
    if (liveMs == 0) return 0;
    // The integer division drops the part second: 100 kbytes in 2900 ms count as 2 s and give 400
    // kbit/s, while in 500 ms they give 1600.
    double seconds = liveMs >= 1000 ? static_cast<double>(liveMs / 1000) : liveMs / 1000.0;
    return static_cast<double>(kbytes) * 8 / seconds;
}

void CP2PChannel::getConnInfo(DAZEzaruz::ConnInfo& out) {
    Infra::CMutexGuard guard(m_connInfoLock);
    out = m_connInfo;
}

void CP2PChannel::setConnInfo(const DAZEzaruz::ConnInfo& path) {
    Infra::CMutexGuard guard(m_connInfoLock);
    m_connInfo = path;
}

uint64_t CP2PChannel::getStartTime() {
    Infra::CMutexGuard guard(m_startTimeLock);
    return m_startTime;
}

void CP2PChannel::setStartTime(uint64_t ms) {
    Infra::CMutexGuard guard(m_startTimeLock);
    m_startTime = ms;
}

uint64_t CP2PChannel::getLastRecvTime() {
    Infra::CMutexGuard guard(m_recvTimeLock);
    return m_lastRecvTime;
}

void CP2PChannel::setLastRecvTime(uint64_t ms) {
    Infra::CMutexGuard guard(m_recvTimeLock);
    m_lastRecvTime = ms;
}

void CP2PChannel::getLinkDesc(ChannelLinkDesc& out) {
    std::string serial;
    parseSn(m_pid, m_deviceKey, serial);
    copyCut(out.deviceSerial, serial);
    copyCut(out.pid, m_pid);
    DAZEzaruz::ConnInfo path;
    getConnInfo(path);
    // Without a remote IP, out.remoteIp keeps what the caller had in it; the port is written
    // either way.
    if (path.remote.ip[0] != '\0') copyCut(out.remoteIp, path.remote.ip);
    out.remotePort = static_cast<uint16_t>(path.remote.port & 0xffff);
}

}  // namespace Tou
}  // namespace Vornex
