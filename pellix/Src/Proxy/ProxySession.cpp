#include "Proxy/ProxySession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "Client/ReportRecords.h"
#include "Client/StateNameRegistry.h"
#include "Net/LinkClock.h"
#include "Net/SocketCall.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/SigLog.h"
#include "Proxy/LocalPeerQueue.h"
#include "Proxy/TouFrame.h"

namespace Vornex {
namespace Tou {

namespace {

constexpr uint32_t kReadBudgetBytes = 131072;
constexpr uint64_t kReadCallLimitMs = 500;
constexpr uint64_t kBlockReportSpacingMs = 1000;
constexpr uint64_t kStuckWarnMs = 500;

}  // namespace

std::string sessionStateName(int state)
{
    char name[64] = {0};
    if (!CStateNameRegistry::instance()->getSessionStateName(state, name, sizeof name - 1)) return kUnknownStateName;
    return name;
}

CProxySession::CProxySession(uint32_t sessionId, const SessionCallbacks& callbacks, const std::string& peerHost,
                             uint16_t peerPort, int mtu)
    : m_sessionId(sessionId),
      m_socket(new DAZEzaruz::Socket(0)),
      m_createTime(linkNowMs()),
      m_callbacks(callbacks),
      m_readBuffer(kReadBufferSize),
      m_peerHost(peerHost),
      m_peerPort(peerPort),
      m_payloadSize(std::min(mtu, static_cast<int>(kMaxPayload))),
      m_budget(std::make_shared<SessionQueueBudget>())
{
    SIG_LOG(4, "%p CProxySession[%u] MTU:%d\n", static_cast<void*>(this), sessionId, mtu);
}

CProxySession::~CProxySession()
{
    if (getSendDiscOnClose()) sendControl(touAckDisc);
    // The application must not take a cut stream for a whole one.
    if (!streamEnded() && !m_socketHandedOn.load() && m_socket->getFd() >= 0) resetOnClose("the device never ended its stream");
    dropQueue();
    SIG_LOG(4, "[%p][%u]CProxySession::~CProxySession state:[%s]()\n", static_cast<void*>(this), m_sessionId,
            sessionStateName(getState()).c_str());
}

void CProxySession::setSock(const Memory::SharedPtr<DAZEzaruz::Socket>& sock)
{
    if (!sock) return;
    SIG_LOG(4, "%p session[%u] setSock:%d\n", static_cast<void*>(this), m_sessionId, sock->getFd());
    m_socket = sock;
    m_socket->setOption(3, kSocketBufferSize);
    m_socket->setOption(2, kSocketBufferSize);
    m_socket->setConnected(true);
}

int CProxySession::getState()
{
    return m_state.load();
}

void CProxySession::setState(int state)
{
    m_state.store(state);
}

void CProxySession::setSendDiscOnClose(bool on)
{
    Infra::CMutexGuard guard(m_discLock);
    m_sendDiscOnClose = on;
}

bool CProxySession::getSendDiscOnClose()
{
    Infra::CMutexGuard guard(m_discLock);
    return m_sendDiscOnClose;
}

bool CProxySession::handDiscOver()
{
    Infra::CMutexGuard guard(m_discLock);
    const bool owed = m_sendDiscOnClose && !m_discTaken;
    m_sendDiscOnClose = false;
    return owed;
}

bool CProxySession::isChannelReady()
{
    return !m_callbacks.ready.empty() && m_callbacks.ready(m_channelId);
}

bool CProxySession::channelNeverConnected()
{
    return !m_callbacks.neverConnected.empty() && m_callbacks.neverConnected(m_channelId);
}

// A session that ended never writes to its socket again.
bool CProxySession::isDead()
{
    const int state = getState();
    return state == sessionDisconnect || state == sessionConnTimeout;
}

bool CProxySession::hasEnded()
{
    const int state = getState();
    return isDead() || state == sessionDelayDisconnect || state == sessionConnFail;
}

void CProxySession::setQueueBudget(const std::shared_ptr<SessionQueueBudget>& budget)
{
    if (budget) m_budget = budget;
}

bool CProxySession::mayTakeMore() const
{
    const uint32_t queued = m_queuedBytes.load();
    if (queued == 0) return true;
    const uint32_t next = m_refusedPayload.load();
    return queued + next <= m_budget->sessionLimit() && m_budget->fits(next);
}

void CProxySession::report(int errCode, const std::string& detail, int status)
{
    CReportSessionInfo record;
    record.session = m_sessionId;
    record.p2pid = m_p2pid;
    record.did = calcMd5Str(m_deviceId.data(), m_deviceId.size());
    record.status = status;
    record.errCode = errCode;
    record.detail = detail;
    record.level = 0;
    record.report();
}

bool CProxySession::sendControl(int codeIndex)
{
    Memory::CPacket message = touBuildAck(m_sessionId, codeIndex);
    if (!message.valid() || m_callbacks.send.empty() || m_callbacks.send(message) <= 0) return false;
    if (codeIndex == touAckDisc) {
        Infra::CMutexGuard guard(m_discLock);
        m_discTaken = true;
    }
    return true;
}

int CProxySession::plan(uint32_t budget, int& messages) const
{
    const uint32_t whole = static_cast<uint32_t>(m_payloadSize) + kTouHeaderSize;
    const uint32_t n = budget / whole;
    const uint32_t rest = budget % whole;
    if (rest > kTouHeaderSize) {
        messages = static_cast<int>(n + 1);
        return static_cast<int>(static_cast<uint32_t>(m_payloadSize) * n + rest - kTouHeaderSize);
    }
    messages = static_cast<int>(n);
    return static_cast<int>(static_cast<uint32_t>(m_payloadSize) * n);
}

bool CProxySession::cutMessages(int bytes, std::vector<Memory::CPacket>& out)
{
    out.clear();
    for (int offset = 0; offset < bytes; offset += m_payloadSize) {
        const int size = std::min(m_payloadSize, bytes - offset);
        Memory::CPacket message = touBuildData(m_sessionId, m_readBuffer.data() + offset, static_cast<uint16_t>(size));
        if (!message.valid()) return false;
        out.push_back(message);
    }
    return true;
}

void CProxySession::endBlock(uint64_t now, uint32_t freeSpace)
{
    m_blockedMs += static_cast<uint32_t>(now - m_blockStart);
    m_blockStart = 0;
    if (now - m_lastBlockReport <= kBlockReportSpacingMs) return;
    SIG_LOG(2, "%p session[%u] channelId[%u] mtu[%d] sendbuff full, block recv %d ms, now left:%u\n",
            static_cast<void*>(this), m_sessionId, m_channelId, m_payloadSize, static_cast<int>(m_blockedMs), freeSpace);
    report(20409, "sendbuf full block recv " + std::to_string(m_blockedMs) + " ms");
    m_lastBlockReport = now;
    m_blockedMs = 0;
}

bool CProxySession::readTcp(bool& channelFull)
{
    if (getState() == sessionDisconnect) {
        SIG_LOG(2, "%p session[%u] disconnect!\n", static_cast<void*>(this), m_sessionId);
        return false;
    }
    const uint64_t start = linkNowMs();
    if (m_lastReadTime != 0 && start - m_lastReadTime > kReadCallLimitMs) {
        const int gap = static_cast<int>(start - m_lastReadTime);
        SIG_LOG(2, "%p session[%u] channelId[%u] readtcp excute before %d ms\n", static_cast<void*>(this),
                m_sessionId, m_channelId, gap);
        report(20408, "read loop inverval long, cost:" + std::to_string(gap));
    }
    m_lastReadTime = start;
    if (m_readEnded.load() && m_unsent.empty()) {
        m_lastReadTime = 0;
        m_readAllSent.store(true);
        if (!localConnectionGone()) return true;
        SIG_LOG(4, "%p session[%u] channelId[%u] the local connection, its sending side ended before, is gone\n",
                static_cast<void*>(this), m_sessionId, m_channelId);
        endForLocalClose();
        return false;
    }

    for (bool first = true;; first = false) {
        if (m_readEnded.load() && m_unsent.empty()) {
            // What was read before the end went out: nothing more to read.
            m_readAllSent.store(true);
            m_blockStart = 0;
            m_lastReadTime = 0;
            return true;
        }
        const uint32_t freeSpace = m_callbacks.freeSpace.empty() ? 0 : m_callbacks.freeSpace(m_channelId);
        const uint32_t budget = std::min(freeSpace, kReadBudgetBytes);
        const uint32_t mss = m_callbacks.mss.empty() ? 0 : m_callbacks.mss();
        if (mss > kTouHeaderSize) m_payloadSize = static_cast<int>(std::min<uint32_t>(mss - kTouHeaderSize, kMaxPayload));
        if (m_payloadSize <= 0) return true;  // nothing can be framed

        int messages = 0;
        const int bytes = plan(budget, messages);
        if (bytes < m_payloadSize / 2) {
            if (first) channelFull = true;
            if (m_blockStart == 0) m_blockStart = linkNowMs();
            return true;
        }
        if (m_blockStart != 0) endBlock(linkNowMs(), freeSpace);

        std::vector<Memory::CPacket> batch;
        int readBytes = 0;
        if (!m_unsent.empty()) {
            batch.swap(m_unsent);
        } else {
            bool ended = false;
            readBytes = m_socket->recvOrEnd(m_readBuffer.data(), bytes, ended);
            if (ended) {
                // The local application ended its sending side, perhaps no
                // more than that (shutdown(SHUT_WR)): it may still read the
                // reply, so the session goes on. The device's server never
                // learns it; the session's "DISC" goes once the local
                // connection is gone whole or the device ends the stream.
                noteReadEnd();
                return true;
            }
            if (readBytes < 0) {
                // The local connection was reset or broke.
                SIG_LOG(4, "%p session[%u] channelId[%u] CProxySession::read recv < 0 !\n", static_cast<void*>(this),
                        m_sessionId, m_channelId);
                endForLocalClose();
                return false;
            }
            if (readBytes == 0) {
                m_lastReadTime = 0;  // drained: a later wait for data is no late read
                return true;
            }
            if (!cutMessages(readBytes, batch)) {
                SIG_LOG(2, "%p session[%u] channelId[%u] new pack failed!\n", static_cast<void*>(this), m_sessionId,
                        m_channelId);
                return false;
            }
        }

        const int count = static_cast<int>(batch.size());
        int sent = -1;
        if (!m_callbacks.write.empty()) m_callbacks.write(m_channelId, batch.data(), count, &sent);
        if (sent > 0) m_sentSinceData.store(true);
        if (sent >= 0 && sent < count) {
            SIG_LOG(1, "%p session[%u] channelId[%u] not send complete, need send %d, actual send %d, remainPackNum:%d\r\n",
                    static_cast<void*>(this), m_sessionId, m_channelId, count, sent, count - sent);
            m_unsent.assign(batch.begin() + sent, batch.end());
        } else if (sent < 0) {
            // The channel is not there to take them (not connected, sub
            // channel gone): keep the bytes already read from the socket.
            m_unsent.swap(batch);
        }

        // Drained: a later wait for data is no late read.
        if (readBytes > 0 && readBytes < bytes && m_unsent.empty()) m_lastReadTime = 0;
        if (linkNowMs() - start > kReadCallLimitMs || readBytes < bytes || !m_unsent.empty()) return true;
    }
}

void CProxySession::noteReadEnd()
{
    SIG_LOG(4, "%p session[%u] channelId[%u] the local application ended its sending side, its reply still goes to it\n",
            static_cast<void*>(this), m_sessionId, m_channelId);
    m_readEnded.store(true);
    if (m_unsent.empty()) m_readAllSent.store(true);
    m_lastReadTime = 0;
    m_blockStart = 0;
    // A local end on this host that is gone whole shows to the tunnel's
    // check (closedWholeAfterHalf). One elsewhere, while the device's server
    // stays silent, shows only when something reaches it: the keep-alive's probe
    // is answered by a reset once the closed end's socket went (after the
    // peer's own FIN_WAIT2 time, 60 s on Linux), or by nothing at all from
    // a host that went away.
    const int fd = m_socket->getFd();
    if (fd < 0) return;
    const int on = 1;
    const int idle = kHalfClosedProbeIdleS;
    const int interval = kHalfClosedProbeIntervalS;
    const int count = kHalfClosedProbeCount;
    DAZEzaruz::sockSetOpt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    DAZEzaruz::sockSetOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    DAZEzaruz::sockSetOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    DAZEzaruz::sockSetOpt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool CProxySession::localConnectionGone()
{
    const int fd = m_socket->getFd();
    if (fd < 0) return true;
    pollfd look{fd, 0, 0};
    return ::poll(&look, 1, 0) == 1 && (look.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void CProxySession::endForLocalClose()
{
    // How a connection normally ends: no warning.
    report(20406, "loop connection remote close");
    m_localEnded.store(true);
    setState(sessionDisconnect);
}

int CProxySession::sendNode(const Memory::CPacket& message, uint32_t& offset)
{
    const uint32_t size = static_cast<uint32_t>(message.size());
    if (offset >= size) return 0;
    const int rc = m_socket->send(reinterpret_cast<const char*>(message.getBuffer()) + offset,
                                  static_cast<int>(size - offset), 0);
    if (rc >= 0) {
        offset += static_cast<uint32_t>(rc);
        return 0;
    }
    if (getState() != sessionDisconnect)
        SIG_LOG(2, "session[%u] send message fail![%d]\n", m_sessionId, m_socket->getFd());
    SIG_LOG(2, "CProxySession::sendNode sessionDisconnect,session[%u]\n", m_sessionId);
    m_localEnded.store(true);  // the local connection broke
    setState(sessionDisconnect);
    return -1;
}

int CProxySession::writeQueued()
{
    // The queued payloads in order, from where the front one stopped.
    DAZEzaruz::IoVec pieces[kGatherPieces];
    int count = 0;
    for (auto it = m_queue.begin(); it != m_queue.end() && count < kGatherPieces; ++it, ++count) {
        const uint32_t from = count == 0 && m_frontOffset != 0 ? m_frontOffset : kTouHeaderSize;
        pieces[count].data = reinterpret_cast<char*>(it->getBuffer()) + from;
        pieces[count].len = it->size() > from ? it->size() - from : 0;
    }
    const int rc = m_socket->sendv(pieces, count, 0);
    if (rc >= 0) return rc;
    if (getState() != sessionDisconnect)
        SIG_LOG(2, "session[%u] send message fail![%d]\n", m_sessionId, m_socket->getFd());
    SIG_LOG(2, "CProxySession::sendNode sessionDisconnect,session[%u]\n", m_sessionId);
    m_localEnded.store(true);  // the local connection broke
    setState(sessionDisconnect);
    return -1;
}

void CProxySession::skipWrittenFront()
{
    // A front message with nothing left would make the gathered write take
    // 0 bytes, which reads as a socket with no room: the queue would stall.
    while (!m_queue.empty()) {
        const uint32_t from = m_frontOffset != 0 ? m_frontOffset : kTouHeaderSize;
        if (m_queue.front().size() > from) return;
        m_queue.pop_front();
        m_frontOffset = 0;
    }
}

uint32_t CProxySession::flushPending()
{
    const bool batch = m_batched > 0;
    m_batched = 0;
    // One gathered write per turn, not one send per message.
    while (!isDead()) {
        skipWrittenFront();
        if (m_queue.empty()) break;
        const int rc = writeQueued();
        if (rc <= 0) break;
        noteProgress(static_cast<uint32_t>(rc));
        uint32_t written = static_cast<uint32_t>(rc);
        while (written > 0 && !m_queue.empty()) {
            const uint32_t from = m_frontOffset != 0 ? m_frontOffset : kTouHeaderSize;
            const uint32_t rest = static_cast<uint32_t>(m_queue.front().size()) - from;
            if (written < rest) {
                m_frontOffset = from + written;
                written = 0;
            } else {
                written -= rest;
                m_queue.pop_front();
                m_frontOffset = 0;
            }
        }
    }
    if (!m_queue.empty() && !isDead()) {
        // A batch the socket took only in part: a queue begins, and its
        // socket is now watched for room.
        if (batch) {
            noteQueueBegins();
            wakeReader();
        }
        return m_queuedBytes.load();
    }
    // Written, or the session ended and nobody will read it.
    dropQueue();
    if (m_endWhenWritten.exchange(false)) setState(sessionDisconnect);
    return 0;
}

void CProxySession::noteProgress(uint32_t written)
{
    m_budget->give(written);
    m_queuedBytes.fetch_sub(written);
    m_written += written;
    markProgress();
}

void CProxySession::creditTaken(uint64_t taken)
{
    // kStallLimitMs for every kProgressBytes, every byte counted (what
    // falls short of a whole ms is kept for the next look).
    const uint64_t now = linkNowMs();
    m_creditRest += taken * kStallLimitMs;
    const uint64_t ms = m_creditRest / kProgressBytes;
    m_creditRest %= kProgressBytes;
    // Time that ran out is not owed later: a reader that paused starts
    // again from now.
    const uint64_t from = std::max(m_paidUntil.load(), now);
    m_paidUntil.store(std::min(from + ms, now + kStallCreditMs));
    markProgress();
}

void CProxySession::markProgress()
{
    static std::atomic<uint64_t> order{0};
    m_lastProgress.store(linkNowMs());
    m_progressOrder.store(++order);
}

void CProxySession::queueMessage(const Memory::CPacket& message, uint32_t offset, uint32_t payload)
{
    if (m_queue.empty()) m_frontOffset = offset == kTouHeaderSize ? 0 : offset;
    m_queue.push_back(message);
    m_queuedBytes.fetch_add(payload);
    m_hasPending.store(true);
}

void CProxySession::noteQueueBegins()
{
    // What the reader took so far is counted; a stall counts from here at
    // the earliest. Only when the socket left bytes over: a batch that went
    // whole is no queue (and the look asks the kernel twice).
    noteSocketTaken();
    const uint64_t now = linkNowMs();
    if (m_paidUntil.load() < now + kStallLimitMs) m_paidUntil.store(now + kStallLimitMs);
    markProgress();
}

void CProxySession::wakeReader()
{
    if (!m_callbacks.readerWake.empty()) m_callbacks.readerWake();
}

void CProxySession::dropQueue()
{
    const uint32_t lost = m_queuedBytes.exchange(0);
    m_budget->give(lost);
    // Bytes the local application was owed are dropped: it must not take
    // what it got for the whole stream.
    if (lost > 0) resetLocalEnd();
    m_queue.clear();
    m_frontOffset = 0;
    m_hasPending.store(false);
    m_queueRefused.store(false);
}

void CProxySession::closeStalled(const std::string& reason)
{
    SIG_LOG(2, "%p session[%u] closed: %s, fd:%d\n", static_cast<void*>(this), m_sessionId, reason.c_str(),
            m_socket->getFd());
    // The local application learns that bytes were lost: its connection is
    // reset, not ended as if the stream were whole.
    resetLocalEnd();
    setState(sessionDisconnect);
    dropQueue();
}

void CProxySession::resetOnClose(const char* why)
{
    SIG_LOG(2, "%p session[%u] local connection reset: %s, fd:%d\n", static_cast<void*>(this), m_sessionId, why,
            m_socket->getFd());
    resetLocalEnd();
}

void CProxySession::resetLocalEnd()
{
    struct linger reset = {1, 0};
    m_resetSet.store(true);
    if (m_socket->getFd() >= 0) DAZEzaruz::sockSetOpt(m_socket->getFd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

uint32_t CProxySession::unackedInSocket() const
{
    int unacked = 0;
    const int fd = m_socket->getFd();
    if (fd < 0 || ::ioctl(fd, TIOCOUTQ, &unacked) != 0 || unacked < 0) return 0;
    return static_cast<uint32_t>(unacked);
}

void CProxySession::noteSocketTaken()
{
    // What left the socket's queue as the reader read: the kernel takes a
    // slow reader's bytes in coarse steps as its window opens, and the
    // socket takes new writes in coarser ones still, so neither the writes
    // nor one fall of the queue is what the reader took.
    // Our socket's queue first, then the reader's: a byte that moves from
    // one to the other between the looks is counted twice (taken later),
    // never in neither. A reader not on this host: its queue's part is
    // counted as taken.
    uint64_t held = unackedInSocket();
    LocalPeer peer;
    if (held < m_written && localPeer(m_socket->getFd(), peer)) held += peer.unread;
    const uint64_t taken = m_written > held ? m_written - held : 0;
    const uint64_t before = m_takenCounted.load();
    if (taken <= before) return;
    m_takenCounted.store(taken);
    creditTaken(taken - before);
}

bool CProxySession::awaitsData(uint64_t since) const
{
    if (m_deviceEnded.load() || m_discHeard.load()) return false;
    const int state = m_state.load();
    if (state == sessionInit || state == sessionConn) return true;
    if (state != sessionConnSuccess) return false;
    return !m_gotData.load() || m_sentSinceData.load() || m_lastDataMs.load() >= since;
}

void CProxySession::endOnceWritten(bool deviceClosed)
{
    const int state = getState();
    if (isDead()) return;
    if (deviceClosed) m_deviceEnded.store(true);
    if (m_queue.empty()) {
        setState(sessionDisconnect);
        return;
    }
    if (state != sessionDelayDisconnect) {
        m_delayDisconnectTime = linkNowMs();
        setState(sessionDelayDisconnect);
    }
    m_endWhenWritten.store(true);
}

void CProxySession::onAck(const Memory::CPacket& message)
{
    const uint8_t* bytes = message.getBuffer();
    const TouHeader header = touReadHeader(bytes);
    const int code = touAckCodeIndex(bytes + kTouHeaderSize);
    if ((code == touAckSinv || code == touAckConn) && hasEnded()) {
        // An answer never brings an ended session back: it would write to a
        // local connection whose earlier bytes were already dropped.
        SIG_LOG(2, "session[%u] answer %s after the session ended (state %d), ignored\n", m_sessionId,
                code == touAckConn ? "CONN" : "SINV", getState());
        return;
    }
    if (code == touAckSinv) {
        setState(sessionConnRepeatId);
        return;
    }
    if (code == touAckConn) {
        if (header.length == 12 && message.size() >= 24 && !m_callbacks.handshake.empty()) {
            auto u32 = [bytes](size_t at) {
                return static_cast<int32_t>((static_cast<uint32_t>(bytes[at]) << 24) | (bytes[at + 1] << 16) |
                                            (bytes[at + 2] << 8) | bytes[at + 3]);
            };
            ChannelHandshakeInfo info{u32(16), u32(20), static_cast<int32_t>(header.sessionId)};
            m_callbacks.handshake(m_channelId, info);
        }
        report(20400, "syn ack rcvd", 3);
        SIG_LOG(4, "session [%u] connect success, sessionFd:[%d]\r\n", m_sessionId, m_socket->getFd());
        setState(sessionConnSuccess);
        wakeReader();
        return;
    }
    const int state = getState();
    // A "DISC" before the answer is the device's refusal (a warning); after
    // it, the stream's normal end.
    const bool beforeAnswer = state == sessionInit || state == sessionConn;
    SIG_LOG(beforeAnswer ? 2 : 4, "[%u] recv dissconn tou message![%d] delayRecycle:%d nowState:%d\n", m_sessionId,
            m_socket->getFd(), m_delayRecycle ? 1 : 0, state);
    report(20405, "remote dissconn");
    // Data and "DISC" share the channel, so whatever arrives after it was
    // sent after it. A session with its own sub channel (delay recycle)
    // hears the "DISC" on the main channel: data sent before it may still
    // come on the sub channel, which Delay DisConnect waits for. Not when
    // the device refused the session before answering it and the sub
    // channel never connected (the device's "CONN" is what completes it):
    // nothing can come on it, and the refusal ends the session at once, as
    // on a shared channel, instead of at the sub channel's connect time-out.
    const bool refused = m_delayRecycle && state == sessionInit && channelNeverConnected();
    if (refused)
        SIG_LOG(4, "session[%u] refused by the device before its sub channel connected, ends now\n", m_sessionId);
    const bool nothingFollows = !m_delayRecycle || refused;
    m_discHeard.store(true);
    if (nothingFollows) {
        m_discReceived = true;
        m_deviceEnded.store(true);  // the stream ends here, whole
    }
    if (nothingFollows && !m_queue.empty() && (state == sessionConnSuccess || state == sessionInit)) {
        // What came before the "DISC" still goes to the local application:
        // the session is no longer read and ends once its queue is written.
        m_delayDisconnectTime = linkNowMs();
        m_endWhenWritten.store(true);
        setState(sessionDelayDisconnect);
    } else if (nothingFollows) {
        setState(sessionDisconnect);
    } else if (state != sessionDisconnect && state != sessionDelayDisconnect) {
        m_delayDisconnectTime = linkNowMs();
        setState(sessionDelayDisconnect);
    }
}

void CProxySession::onData(const Memory::CPacket& message, bool& taken, bool pastBounds)
{
    const size_t size = message.size();
    if (size == 0) {
        SIG_LOG(1, "session[%u] receive empty data packet!\n", m_sessionId);
        return;
    }
    if (size < kTouHeaderSize) return;  // never passes the channel's checks
    const uint8_t type = message.getBuffer()[0] & 0x0F;
    if (type == touTypeSyn) {
        SIG_LOG(1, "session[%u] error message! syn message deal must on p2pchannel!\n", m_sessionId);
        return;
    }
    if (type == touTypeAck) {
        if (size >= kTouHeaderSize + 4) onAck(message);
        return;
    }
    if (m_discReceived) {
        // Only what came before the device's "DISC" is owed to the local
        // application, whatever its queue holds at this moment.
        if (!m_lateDataLogged)
            SIG_LOG(2, "session[%u] data after the device's DISC discarded\n", m_sessionId);
        m_lateDataLogged = true;
        return;  // taken and discarded
    }
    if (isDead()) {
        dropQueue();
        return;  // taken and discarded
    }
    const uint32_t payload = static_cast<uint32_t>(size - kTouHeaderSize);
    if (payload == 0) return;  // nothing to write: taken and dropped
    // What this read pass brought waits for its end (the channel client's
    // flushPendingSessions), where one gathered write takes it, not one
    // send per message. A queue left by a socket that took only part, a
    // batch of kGatherPieces or a queue at its bound is written now.
    if (!m_queue.empty() && (m_batched == 0 || m_batched >= kGatherPieces || !fitsQueue(payload))) {
        flushPending();
        if (isDead()) return;  // the queue's end ended the session: discarded
    }
    if (!m_queue.empty()) {
        // Behind what is queued, in order, while the bounds allow.
        if (pastBounds) {
            m_budget->takeAnyway(payload);
        } else if (m_queuedBytes.load() + payload > m_budget->sessionLimit() || !m_budget->take(payload)) {
            if (m_stuckSince == 0) m_stuckSince = linkNowMs();
            m_refusedPayload.store(payload);
            m_queueRefused.store(true);
            taken = false;
            return;
        }
        noteUnstuck();
        m_queue.push_back(message);
        m_queuedBytes.fetch_add(payload);
        if (m_batched > 0) ++m_batched;
        return;
    }
    noteUnstuck();
    // An empty queue takes the message whatever the bounds, as a socket
    // with room would have.
    m_budget->takeAnyway(payload);
    queueMessage(message, kTouHeaderSize, payload);
    m_batched = 1;
}

bool CProxySession::fitsQueue(uint32_t payload) const
{
    return m_queuedBytes.load() + payload <= m_budget->sessionLimit() && m_budget->fits(payload);
}

void CProxySession::noteUnstuck()
{
    m_queueRefused.store(false);
    const uint64_t now = linkNowMs();
    m_lastDataMs.store(now);
    m_gotData.store(true);
    m_sentSinceData.store(false);
    if (m_stuckSince != 0 && now - m_stuckSince > kStuckWarnMs)
        SIG_LOG(2, "%p session[%u] one packet to loop cost %d ms\n", static_cast<void*>(this), m_sessionId,
                static_cast<int>(now - m_stuckSince));
    m_stuckSince = 0;
}

bool CProxySession::closedWholeAfterHalf()
{
    // Asked of a half-closed session only: no look on the way of the others.
    // Its "DISC" goes behind every message it read (the pass's, on the
    // worker thread, may still hand the channel some).
    if (!m_readAllSent.load()) return false;
    const int fd = m_socket->getFd();
    LocalPeer peer;
    if (fd < 0 || !localPeer(fd, peer) || !peer.closed) return false;
    SIG_LOG(4, "%p session[%u] channelId[%u] the local application, its sending side ended before, closed its connection\n",
            static_cast<void*>(this), m_sessionId, m_channelId);
    endForLocalClose();
    return true;
}

void CProxySession::heartbeat()
{
    int state = getState();
    if (state == sessionConnSuccess && closedWholeAfterHalf()) state = getState();
    if (state == sessionConnSuccess || state == sessionDelayDisconnect) return;
    if (state == sessionDisconnect) {
        sendControl(touAckDisc);
        return;
    }
    if (linkNowMs() <= m_createTime.load() + kConnectTimeoutMs) return;
    SIG_LOG(2, "connect time out, session[%u], current state[%d], sessionFd:[%d]\n", m_sessionId, state,
            m_socket->getFd());
    report(20403, "connection timeout, close session, state:" + std::to_string(state));
    sendControl(touAckDisc);
    setState(sessionConnTimeout);
}

void CProxySession::deferConnectTimeout(uint64_t ms)
{
    const int state = getState();
    if (state == sessionInit || state == sessionConn) m_createTime.fetch_add(ms);
}

}  // namespace Tou
}  // namespace Vornex
