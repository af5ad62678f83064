// Timers of the engine, run on every tick: retransmission time-out with
// back-off, zero-window probe and abort, delayed acknowledgement and the
// retransmission of segments marked by hole lists or recovery. Also the
// statistics and trace figures.
#include <algorithm>

#include "PTCP/PhonyTcp.h"
#include "PTCP/PtcpLog.h"

namespace Vornex {
namespace Tou {

namespace {
constexpr uint32_t kMaxRtoMs = 60000;
constexpr uint32_t kHandshakeRtoMs = 100;
constexpr uint32_t kZeroWindowAbortMs = 15000;
constexpr uint32_t kMaxHoleSpacingMs = 200;

// A deadline has passed when deadline - now, read as signed, is below 1.
bool passed(uint32_t deadline, uint32_t now) { return static_cast<int32_t>(deadline - now) < 1; }
int32_t until(uint32_t deadline, uint32_t now) { return static_cast<int32_t>(deadline - now); }
}  // namespace

bool CPhonyTcp::getNextClock(uint32_t now, int* timeout) { return clock_check(now, timeout); }

bool CPhonyTcp::clock_check(uint32_t now, int* timeout) {
    Infra::CMutexGuard guard(m_lock);
    if (m_shutdown == 2) return false;
    if (m_shutdown == 1 && (m_state != tcpStateEstablished || (m_send_buffer->used() == 0 && m_ts_ack == 0))) {
        PTCP_LOG(2, "%s %d shundown:%d m_state:%d snd_buffered:%u m_ts_ack:%u\n", __FUNCTION__, __LINE__, m_shutdown,
                 static_cast<int>(m_state), m_send_buffer->used(), m_ts_ack);
        return false;
    }
    int32_t next = 4000;
    uint32_t due = 0;
    if (m_state == tcpStateClosed)
        next = 60000;
    else if (nextDue(&due))
        next = std::min(next, until(due, now));
    m_due_told = now + static_cast<uint32_t>(next);
    m_due_told_set = true;
    if (timeout) *timeout = next;
    return true;
}

bool CPhonyTcp::nextDue(uint32_t* at) const {
    if (m_state == tcpStateClosed) return false;
    bool armed = false;
    auto consider = [&](uint32_t due) {
        if (!armed || seqLess(due, *at)) *at = due;
        armed = true;
    };
    // Marks come only with received segments: due on the tick after the last one.
    if (!m_marked.empty()) consider(m_last_recv);
    if (m_ts_ack != 0) consider(m_ts_ack + m_ack_delay);
    if (m_rto_start != 0) consider(m_rto_start + m_rx_rto);
    if (m_snd_wnd == 0) consider(m_last_send + m_rx_rto);
    return armed;
}

void CPhonyTcp::tellDueIfSooner() {
    uint32_t due = 0;
    if (m_notify == nullptr || !nextDue(&due)) return;
    if (m_due_told_set && !seqLess(due, m_due_told)) return;
    m_due_told = due;
    m_due_told_set = true;
    m_notify->OnTcpTimerDue(this, due);
}

void CPhonyTcp::notifyClock(uint32_t now) {
    m_lock.enter();
    if (m_state == tcpStateClosed) {
        m_lock.leave();
        PTCP_LOG(2, "%s %d ptcp enter Closed status!\n", __FUNCTION__, __LINE__);
        return;
    }

    if (m_rto_start != 0 && passed(m_rto_start + m_rx_rto, now)) {
        if (m_retrans_list.empty()) {
            m_lock.leave();
            PTCP_LOG(1, "%s %d retrans list is empty, process crushed!\n", __FUNCTION__, __LINE__);
            closedown(ptcpErrConnAborted);
            return;
        }
        PtcpSegment& oldest = m_retrans_list.front();
        retransmitted(oldest.len);
        if (!transmit(oldest, now)) {
            PTCP_LOG(1, "%s %d retransmit segments failed!\n", __FUNCTION__, __LINE__);
            m_lock.leave();
            closedown(ptcpErrConnAborted);
            return;
        }
        m_rto_start = armAt(now);
        // Until the handshake completes an unanswered CONNECT goes out every 100 ms.
        m_rx_rto = std::min(2 * m_rx_rto, m_state < tcpStateEstablished ? kHandshakeRtoMs : kMaxRtoMs);
    }

    if (m_snd_wnd == 0 && passed(m_last_send + m_rx_rto, now)) {
        // A tick may carry a time a little older than the last receive
        // stamped by the reactor thread: read the span as signed, so that
        // such a tick never counts as 49 days of silence.
        if (static_cast<int32_t>(now - m_last_recv) >= static_cast<int32_t>(kZeroWindowAbortMs)) {
            PTCP_LOG(2, "%s:%d, now=%u, last_recv=%u, snd_wnd=%d, last_send=%u, rx_rto=%u\n", __FUNCTION__, __LINE__,
                     now, m_last_recv, static_cast<int>(m_snd_wnd), m_last_send, m_rx_rto);
            m_lock.leave();
            closedown(ptcpErrConnAborted);
            return;
        }
        packet(m_snd_nxt - 1, 0, 0, 0, now, false);
        m_last_send = now;
        m_rx_rto = std::min(2 * m_rx_rto, kMaxRtoMs);
    }

    if (m_ts_ack != 0 && passed(m_ts_ack + m_ack_delay, now)) packet(m_snd_nxt, 0, 0, 0, now, false);

    if (!retransAckSegment(now)) {
        PTCP_LOG(1, "%s %d retransmit sack node failed!\n", __FUNCTION__, __LINE__);
        m_lock.leave();
        closedown(ptcpErrConnAborted);
        return;
    }
    m_lock.leave();
}

void CPhonyTcp::markOldestForResend() {
    if (m_retrans_list.empty()) return;
    const PtcpSegment& oldest = m_retrans_list.front();
    markForResend(oldest.seq, oldest.seq + oldest.len - 1);
}

// Only the segments inside the marked ranges are visited, in stream order.
bool CPhonyTcp::retransAckSegment(uint32_t now) {
    if (m_marked.empty()) return true;
    uint32_t spacing = std::min(m_rx_srtt, kMaxHoleSpacingMs);
    std::vector<PtcpRange> marked;
    marked.swap(m_marked);
    uint32_t base = m_snd_una;
    std::sort(marked.begin(), marked.end(),
              [base](const PtcpRange& a, const PtcpRange& b) { return a.seq - base < b.seq - base; });
    uint32_t doneUpTo = base;  // ranges may overlap: each segment goes out once per tick
    for (const PtcpRange& range : marked) {
        uint32_t last = range.seq + range.len - 1;
        for (auto it = firstUnackedFrom(range.seq); it != m_retrans_list.end(); ++it) {
            ++m_scan_steps;
            PtcpSegment& segment = *it;
            if (seqLess(last, segment.seq)) break;
            if (seqLess(last, segment.seq + segment.len - 1) || seqLess(segment.seq, doneUpTo)) continue;
            doneUpTo = segment.seq + segment.len;
            // A mark that arrives within the spacing after the previous resend is dropped.
            if (segment.lastRetransMs != 0 && now - segment.lastRetransMs <= spacing) continue;
            retransmitted(segment.len);
            if (!transmit(segment, now)) {
                PTCP_LOG(1, "%s:%d, close down.\n", __FUNCTION__, __LINE__);
                return false;
            }
            segment.lastRetransMs = armAt(now);
        }
    }
    return true;
}

// Every byte sent again counts as lost.
void CPhonyTcp::retransmitted(uint32_t len) {
    m_stat.retransBytes += len;
    m_stat.lostBytes += len;
}

void CPhonyTcp::getTraceInfo(ChannelTrace& out) {
    Infra::CMutexGuard guard(m_lock);
    out.bandwidth = static_cast<int>(m_bw);
    out.rtt = static_cast<int>(m_rx_srtt);
    out.delayMs = m_retrans_list.empty() ? 0 : m_clock->nowMs() - m_retrans_list.front().queuedMs;
    out.sendBufSize = static_cast<int>(m_snd_buf_len);
    out.freeSendBytes = static_cast<int>(freeSendSpace());
}

void CPhonyTcp::initStat() {
    Infra::CMutexGuard guard(m_lock);
    m_stat_start = m_clock->nowMs();
    m_stat = PtcpStat();
}

void CPhonyTcp::resetStat() {
    Infra::CMutexGuard guard(m_lock);
    m_stat_start = m_clock->nowMs();
    m_stat.bytesSent = 0;
    m_stat.bytesRecv = 0;
    m_stat.lostBytes = 0;
    m_stat.retransBytes = 0;
    m_stat.sendRate = 0;
    m_stat.recvRate = 0;
}

void CPhonyTcp::getStat(PtcpStat& out, uint64_t* startMs) {
    Infra::CMutexGuard guard(m_lock);
    out = m_stat;
    if (startMs) *startMs = m_stat_start;
}

}  // namespace Tou
}  // namespace Vornex
