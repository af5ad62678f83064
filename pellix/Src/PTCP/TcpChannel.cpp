#include "PTCP/TcpChannel.h"

#include <cinttypes>

#include "Infra3/Time.h"
#include "P2PSDK/ReportStat.h"
#include "PTCP/ChannelLog.h"
#include "PTCP/PhonyTcpReactor.h"

namespace Vornex {
namespace Tou {

CTcpChannel::CTcpChannel(int sendBufSize, int recvBufSize, const ChannelReadable& readable,
                         const DAZEzaruz::ConnInfo* path, SocketPtr socket, const char* deviceKey, int linkType,
                         const char* pid)
    : CP2PChannel(sendBufSize, recvBufSize, readable, path, socket, deviceKey, linkType, pid),
      m_sendFifo(static_cast<uint32_t>(sendBufSize > 0 ? sendBufSize : 0)),
      m_recvCache(static_cast<uint32_t>(recvBufSize > 0 ? recvBufSize : 0)) {}

CTcpChannel::~CTcpChannel() {
    CHANNEL_LOG(4, "%p ~CTcpChannel\n", static_cast<void*>(this));
    {
        Infra::CMutexGuard guard(m_armLock);
        m_stopped = true;
    }
    {
        Infra::CMutexGuard guard(m_writeArmLock);
        m_writeStopped = true;
    }
    removeFromReactor();
}

void CTcpChannel::onClose() { CHANNEL_LOG(2, "%p tcp channel close\n", static_cast<void*>(this)); }

bool CTcpChannel::connect() {
    setState(ptcpChannelStateConnSuccess);
    setStartTime(connectClockNowMs());
    setLastRecvTime(channelSilenceNowMs());
    if (m_socket && !m_onReactor.load()) {
        // At exit the reactor may already be released: nothing reads for
        // the channel then, so it does not start.
        CPhonyTcpReactor* reactor = CPhonyTcpReactor::instance();
        if (reactor == nullptr) {
            CHANNEL_LOG(1, "%s the PTCP threads have been released (exit)\n", __FUNCTION__);
            setState(ptcpChannelStateConnFail);
            return false;
        }
        m_onReactor.store(true);
        reactor->registerHandler(m_socket->getFd(), FdHandler::fromMember<&CTcpChannel::onReadEvent>(this));
    }
    return true;
}

bool CTcpChannel::listen() { return connect(); }

void CTcpChannel::removeFromReactor() {
    // The reactor forgets an fd it was told to drop; never remove an fd
    // that may since belong to another socket.
    // At exit the reactor may already be released, its handlers gone with it.
    const bool reading = m_onReactor.exchange(false);
    const bool writing = m_writeOn.exchange(false);
    if (m_socket && (reading || writing)) {
        if (CPhonyTcpReactor* reactor = CPhonyTcpReactor::instance()) reactor->removeHandler(m_socket->getFd());
    }
}

void CTcpChannel::armWrite() {
    // Not m_armLock: heartbeat holds that while it waits for the reactor's
    // lock, and a send may come from a read handler holding the reactor's.
    Infra::CMutexGuard guard(m_writeArmLock);
    CPhonyTcpReactor* reactor = CPhonyTcpReactor::instance();
    if (!m_writeStopped && reactor != nullptr && m_socket &&
        reactor->registerWriteHandler(m_socket->getFd(), FdHandler::fromMember<&CTcpChannel::onWriteEvent>(this)) == 0) {
        m_writeOn.store(true);
        return;
    }
    // Not on the reactor: the next send tries again.
    Infra::CMutexGuard sendGuard(m_sendLock);
    m_writeArmed = false;
}

bool CTcpChannel::roomForWaiterLocked() {
    if (!m_roomWanted || static_cast<uint64_t>(m_sendFifo.used()) * 4 >= m_sendFifo.capacity()) return false;
    m_roomWanted = false;
    return true;
}

bool CTcpChannel::onWriteEvent(int fd) {
    (void)fd;
    bool keep = false;
    bool room = false;
    {
        Infra::CMutexGuard guard(m_sendLock);
        if (getState() == ptcpChannelStateConnSuccess) sendBufferMessage();
        keep = getState() == ptcpChannelStateConnSuccess && m_sendFifo.used() > 0;
        if (!keep) m_writeArmed = false;
        room = roomForWaiterLocked();
    }
    if (room) onWritable();
    return keep;
}

void CTcpChannel::stopRecvTimer() {
    {
        Infra::CMutexGuard guard(m_armLock);
        m_stopped = true;
    }
    {
        Infra::CMutexGuard guard(m_writeArmLock);
        m_writeStopped = true;
    }
    removeFromReactor();
    CHANNEL_LOG(4, "Stop RecvTimer [%p][%u]\r\n", static_cast<void*>(this), getChannelId());
}

bool CTcpChannel::onReadEvent(int fd) {
    (void)fd;
    if (getState() == ptcpChannelStateDisconnect) {
        // The reactor forgets the handle as this returns. m_onReactor stays
        // set, so the owner still goes through the reactor's lock before it
        // closes the socket: never while the reactor takes the handle off.
        return false;
    }
    onReadable(true);
    // The reactor lock is held here and may be entered again; the handler
    // is gone before the stall is marked, so heartbeat never races it.
    if (rawBufferFull() && m_onReactor.exchange(false)) {
        if (CPhonyTcpReactor* reactor = CPhonyTcpReactor::instance()) reactor->removeReadHandler(m_socket->getFd());
        m_stalled.store(true);
        CHANNEL_LOG(2, "%p recv side full, socket off the reactor until there is room\n", static_cast<void*>(this));
    }
    return true;
}

bool CTcpChannel::rawBufferFull() {
    Infra::CMutexGuard guard(m_recvLock);
    return m_raw.freeSpace() == 0;
}

void CTcpChannel::heartbeat(uint64_t nowMs) {
    (void)nowMs;
    if (getState() != ptcpChannelStateConnSuccess) return;
    if (m_stalled.load() && !rawBufferFull()) {
        Infra::CMutexGuard guard(m_armLock);
        CPhonyTcpReactor* reactor = CPhonyTcpReactor::instance();
        if (!m_stopped && reactor != nullptr && m_stalled.exchange(false)) {
            m_onReactor.store(true);
            reactor->registerHandler(m_socket->getFd(), FdHandler::fromMember<&CTcpChannel::onReadEvent>(this));
        }
    }
}

void CTcpChannel::longTimeTaskDeal(uint64_t nowMs) {
    if (getState() != ptcpChannelStateConnSuccess) return;
    Infra::CMutexGuard guard(m_recvTimeLock);
    if (nowMs <= m_lastRecvTime + channelSilenceTimeoutMs.load()) return;
    CHANNEL_LOG(2, "%p tcp channel heartbeat timeout![%" PRIu64 "] [%" PRIu64 "]\n", static_cast<void*>(this), nowMs,
                m_lastRecvTime);
    setState(ptcpChannelStateDisconnect);
}

int CTcpChannel::getWritableSize() {
    Infra::CMutexGuard guard(m_sendLock);
    const uint32_t remaining = m_sendFifo.remaining();
    if (static_cast<uint64_t>(remaining) * 4 < m_sendFifo.capacity()) m_roomWanted = true;
    return static_cast<int>(remaining);
}

int CTcpChannel::send(Memory::CPacket& packet) {
    uint32_t queued = 0;
    bool arm = false;
    {
        Infra::CMutexGuard guard(m_sendLock);
        uint32_t size = static_cast<uint32_t>(packet.size());
        if (size > m_sendFifo.remaining()) {
            CHANNEL_LOG(2, "send buffer not enough\n");
            m_roomWanted = true;
        } else if (size > 0) {
            uint32_t written = 0;
            if (m_sendFifo.writeOffset(packet, 0, &written) != fifoOk) written = 0;
            if (written != 0) m_sendFifo.consumeWriteBuffer(written);
            if (written < size) CHANNEL_LOG(2, "write offset fail\n");
            queued = written;
        }
        sendBufferMessage();
        // What the socket did not take goes out when it has room: the
        // reactor's write handler, armed while the FIFO holds bytes.
        arm = m_sendFifo.used() > 0 && !m_writeArmed && getState() == ptcpChannelStateConnSuccess;
        if (arm) m_writeArmed = true;
    }
    // The reactor's lock is taken outside the send lock: its thread holds
    // it while the write handler takes the send lock.
    if (arm) armWrite();
    return static_cast<int>(queued);
}

void CTcpChannel::sendBufferMessage() {
    while (m_sendFifo.used() > 0) {
        Memory::CPacket front;
        if (m_sendFifo.read(front, true) != fifoOk) {
            CHANNEL_LOG(1, "read packet fail\n");
            setState(ptcpChannelStateDisconnect);
            return;
        }
        uint32_t size = static_cast<uint32_t>(front.size());
        uint32_t offset = m_writeOffset < size ? m_writeOffset : size;
        int rc = m_socket ? m_socket->send(reinterpret_cast<const char*>(front.getBuffer()) + offset,
                                           static_cast<int>(size - offset), 0)
                          : -1;
        if (rc < 0) {
            CHANNEL_LOG(1, "send data fail\n");
            setState(ptcpChannelStateDisconnect);
            return;
        }
        m_bytesSent += static_cast<uint64_t>(rc);
        if (static_cast<uint32_t>(rc) == size - offset) {
            m_writeOffset = 0;
            m_sendFifo.pop();
            continue;
        }
        m_writeOffset = offset + static_cast<uint32_t>(rc);
        return;
    }
}

int CTcpChannel::writev(Memory::CPacket* packets, int count, int* sent) {
    int sum = 0;
    int whole = 0;
    if (getState() == ptcpChannelStateConnSuccess) {
        for (int i = 0; i < count; ++i) {
            int rc = send(packets[i]);
            sum += rc;
            if (rc != static_cast<int>(packets[i].size())) break;
            ++whole;
        }
    }
    if (sent != nullptr) *sent = whole;
    return sum;
}

void CTcpChannel::failStream() {
    setState(ptcpChannelStateDisconnect);
    m_raw.clear();
}

bool CTcpChannel::readStream() {
    uint64_t cut = 0;
    int rc = m_raw.readRecvCache(m_recvCache, &cut);
    m_bytesRecv += cut;
    if (touCutIsFatal(rc)) {
        failStream();
        return false;
    }
    if (m_raw.freeSpace() == 0) {
        // Said once while it stays full (a slow reader calls often).
        if (!m_rawFullSaid) CHANNEL_LOG(2, "%p recv cache full\n", static_cast<void*>(this));
        m_rawFullSaid = true;
        return true;
    }
    m_rawFullSaid = false;
    int fd = m_socket ? m_socket->getFd() : -1;
    int n = m_socket ? m_socket->recv(reinterpret_cast<char*>(m_raw.freeEnd()), m_raw.freeSpace(), 0) : -1;
    if (n < 0) {
        // The stream ended: the whole frames still held behind a full
        // cache came before it and are cut as the cache makes room
        // (cutHeld); only a frame cut short is never handed out.
        CHANNEL_LOG(1, "%p peer disconnect, fd:%d\n", static_cast<void*>(this), fd);
        setState(ptcpChannelStateDisconnect);
        return false;
    }
    m_raw.commit(n);
    // Bytes read here count as heard from the peer, as on the reactor: a
    // socket kept off the reactor while its reader drains the stream must
    // not look silent.
    if (n > 0) setLastRecvTime(channelSilenceNowMs());
    cut = 0;
    rc = m_raw.readRecvCache(m_recvCache, &cut);
    m_bytesRecv += cut;
    if (touCutIsFatal(rc)) {
        failStream();
        return false;
    }
    return true;
}

void CTcpChannel::cutHeld() {
    uint64_t cut = 0;
    const int rc = m_raw.readRecvCache(m_recvCache, &cut);
    m_bytesRecv += cut;
    if (touCutIsFatal(rc)) m_raw.clear();
}

int CTcpChannel::recv(Memory::CPacket& packet) {
    Infra::CMutexGuard guard(m_recvLock);
    // A stream that failed or ended still hands out, in order, the frames
    // received before it did (a device's last data and its Fin often come
    // with the close; those held behind a full cache are cut as it makes
    // room), and reads the socket no more; its end is told after them.
    if (getState() != ptcpChannelStateDisconnect) {
        if (!readStream()) m_endOwed = true;
    } else {
        cutHeld();
    }
    if (m_recvCache.used() == 0) {
        if (!m_endOwed) return -1;
        m_endOwed = false;
        return 0;
    }
    int rc = m_recvCache.read(packet, true);
    if (rc != fifoOk) CHANNEL_LOG(1, "%p read recv buff fail:%d\n", static_cast<void*>(this), rc);
    return static_cast<int>(packet.size());
}

void CTcpChannel::popRecv() {
    Infra::CMutexGuard guard(m_recvLock);
    m_recvCache.pop();
}

int CTcpChannel::setsockopt(int option, const int* value, int len) {
    (void)option;
    (void)value;
    (void)len;
    CHANNEL_LOG(2, "not implemnet\n");
    return 0;
}

void CTcpChannel::getPerformance(ChannelPerf& perf) {
    const uint64_t liveSeconds = liveMilliseconds() / 1000;
    perf.liveSeconds = liveSeconds;
    perf.recvKBytes = m_bytesRecv.load() >> 10;
    perf.sendKBytes = m_bytesSent.load() >> 10;
    perf.lossRatio = 0;
    perf.recvRate = m_recvRate;
    perf.sendRate = m_sendRate;
    if (liveSeconds == 0) {
        perf.avgRecvRate = 0;
        perf.avgSendRate = 0;
    } else {
        perf.avgRecvRate = static_cast<double>(perf.recvKBytes) * 8 / static_cast<double>(liveSeconds);
        perf.avgSendRate = static_cast<double>(perf.sendKBytes) * 8 / static_cast<double>(liveSeconds);
    }
    perf.transport = transTypeTcp;
}

void CTcpChannel::getChannelStat(CReportStat& report) {
    ChannelPerf perf;
    getPerformance(perf);
    // Read under the locks of their writers (the reactor thread pops the
    // receive side, the tunnel's threads fill the send side).
    {
        Infra::CMutexGuard guard(m_sendLock);
        report.leftSndBuf = m_sendFifo.remaining();
    }
    {
        Infra::CMutexGuard guard(m_recvLock);
        report.leftCvdBuf = m_recvCache.remaining();
    }
    report.avgSendRate = perf.avgSendRate;
    report.avgRecvRate = perf.avgRecvRate;
    report.liveTime = perf.liveSeconds;
    report.transType = transTypeTcp;
}

void CTcpChannel::getTraceInfo(ChannelTrace& trace) {
    trace.sendBufSize = m_sendBufSize;
    Infra::CMutexGuard guard(m_sendLock);
    trace.freeSendBytes = static_cast<int>(m_sendFifo.remaining());
}

}  // namespace Tou
}  // namespace Vornex
