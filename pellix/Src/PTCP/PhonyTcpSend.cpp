// Sending half of the engine: queueing the user's packets and sending them
// within the flow-control and congestion windows.
#include <algorithm>

#include "PTCP/PhonyTcp.h"
#include "PTCP/PtcpLog.h"

namespace Vornex {
namespace Tou {

namespace {
// A writer that keeps answering "send again" is treated as failed after this many tries.
constexpr int kMaxWriteRetries = 16;
}  // namespace

// Takes a packet whole or not at all: 0 means nothing was queued. Data only goes out once
// attemptSend runs.
uint32_t CPhonyTcp::queue(CPacket& packet, bool ctrl) {
    uint32_t len = static_cast<uint32_t>(packet.size());
    if (freeSendSpace() < len) {
        if (ctrl) PTCP_LOG(1, "%s %d control segment length must zero!\n", __FUNCTION__, __LINE__);
        return 0;
    }
    // The sequence number follows everything still buffered, so it is worked out before the write:
    // with m_snd_una 1000 and 300 bytes held, the packet starts at 1300.
    PtcpSegment entry{m_snd_una + m_send_buffer->used(), len, 0, 0, uint8_t(ctrl ? 1 : 0), m_clock->nowMs()};
    uint32_t written = 0;
    if (m_send_buffer->write(packet, &written) != fifoOk) return 0;
    m_send_list.push_back(entry);
    m_stat.freeSendBytes = freeSendSpace();
    return written;
}

// The result counts bytes queued, whether or not the windows let them out yet.
int CPhonyTcp::send(CPacket& packet) {
    Infra::CMutexGuard guard(m_lock);
    if (m_state != tcpStateEstablished) {
        m_error = ptcpErrNotConnected;
        return -1;
    }
    if (packet.size() == 0) return 0;
    if (packet.size() > kMaxPacket) {
        m_error = ptcpErrInvalid;
        return -1;
    }
    uint32_t freeSpace = freeSendSpace();
    if (freeSpace == 0 || freeSpace < packet.size()) {
        m_write_blocked = true;
        m_error = ptcpErrWouldBlock;
        return -1;
    }
    uint32_t queued = queue(packet, false);
    attemptSend(ackNone);
    // Comes after attemptSend, which may arm the deadlines that nextDue reads.
    tellDueIfSooner();
    m_stat.bytesSent += queued;
    return static_cast<int>(queued);
}

// Stops at the first packet that does not fit and still returns the bytes queued before it, with
// m_error set. Empty packets count in `queued`, which is thus the index to resume from.
int CPhonyTcp::sendv(CPacket* packets, int count, int* queued) {
    Infra::CMutexGuard guard(m_lock);
    if (m_state != tcpStateEstablished) {
        m_error = ptcpErrNotConnected;
        return -1;
    }
    uint32_t total = 0;
    int done = 0;
    for (; packets && done < count; ++done) {
        CPacket& packet = packets[done];
        if (packet.size() == 0) continue;
        uint32_t freeSpace = freeSendSpace();
        if (packet.size() > kMaxPacket || freeSpace == 0 || freeSpace < packet.size()) {
            m_write_blocked = true;
            m_error = packet.size() > kMaxPacket ? ptcpErrInvalid : ptcpErrWouldBlock;
            break;
        }
        total += queue(packet, false);
    }
    attemptSend(ackNone);
    tellDueIfSooner();
    m_stat.bytesSent += total;
    if (queued) *queued = done;
    return static_cast<int>(total);
}

void CPhonyTcp::attemptSend(int ackMode) {
    uint32_t now = now32();
    // After a silence longer than the retransmission time-out the congestion window restarts at
    // four segments.
    if (static_cast<int32_t>(now - m_last_send) > static_cast<int32_t>(m_rx_rto)) m_cwnd = 4 * m_mss;

    for (;;) {
        uint32_t cwnd = m_cwnd;
        // The first two duplicate acknowledgements each allow one more segment in flight.
        if (m_dup_acks == 1 || m_dup_acks == 2) cwnd += m_dup_acks * m_mss;
        uint32_t window = std::min(m_snd_wnd, cwnd);
        uint32_t inFlight = m_snd_nxt - m_snd_una;
        // The window may shrink below what is in flight; the test keeps the unsigned subtraction
        // from wrapping.
        uint32_t useable = inFlight < window ? window - inFlight : 0;
        m_stat.bytesInFlight = inFlight;
        m_stat.congestionWindow = m_cwnd;

        uint32_t buffered = m_send_buffer->used();
        uint32_t available = std::min(buffered > inFlight ? buffered - inFlight : 0, m_mss);
        if (available > useable) {
            // Waits rather than send into a sliver under a quarter of the window: with 1400 bytes
            // ready and 1000 useable, a window of 8000 waits (4000 < 8000), while one of 4000 goes
            // on.
            if (static_cast<uint64_t>(useable) * 4 < window) break;
            available = useable;
        }
        // A closed window ends here too, since 0 < 0 fails above and leaves available at 0.
        if (available == 0 || m_send_list.empty()) break;

        PtcpSegment& front = m_send_list.front();
        bool last = false;
        if (available < front.len) {
            PTCP_LOG(4,
                     "%s:%d, unenough space! segmentLen: %u nAvailable:%u nUseable:%u dataLen:%u nInFlight:%u "
                     "m_snd_wnd:%u cwnd:%u\n",
                     __FUNCTION__, __LINE__, front.len, available, useable, buffered, inFlight, m_snd_wnd, cwnd);
            // The whole packet goes out even though it exceeds what the windows allow.
            last = true;
        }
        if (!transmit(front, now)) {
            PTCP_LOG(1, "%s %d transmit failed\n", __FUNCTION__, __LINE__);
            closedown(ptcpErrConnAborted);
            return;
        }
        // Once data has gone out, no delayed acknowledgement is armed below.
        ackMode = ackNone;
        if (last) return;
    }

    if (ackMode != ackDelayed) return;  // an immediate acknowledgement is sent by the receive step
    // A second delayed acknowledgement while one is pending goes out at once; the first only
    // starts the delay that notifyClock ends.
    if (m_ts_ack != 0)
        packet(m_snd_nxt, 0, 0, 0, now, false);
    else
        m_ts_ack = armAt(now);
}

// Serves first sends and resends, told apart by xmit. An entry with xmit 0 must be the front of
// m_send_list, and the reference is dead after success.
bool CPhonyTcp::transmit(PtcpSegment& entry, uint32_t now) {
    int result = 1;
    for (int tries = 0; result == 1 && tries < kMaxWriteRetries; ++tries)
        result = packet(entry.seq, entry.ctrl ? ptcpFlagCtl : 0, entry.seq - m_snd_una, entry.len, now, false);
    if (result == 2) {
        PTCP_LOG(1, "%s %d packet failed\n", __FUNCTION__, __LINE__);
        return false;
    }
    if (result != 0) {
        PTCP_LOG(1, "%s %d this packet must too large!\n", __FUNCTION__, __LINE__);
        return false;
    }
    if (entry.xmit == 0) {
        PtcpSegment sent = entry;
        sent.xmit = 1;
        sent.lastRetransMs = 0;
        m_snd_nxt += sent.len;
        m_send_list.pop_front();  // entry is the front of the send list
        m_retrans_list.push_back(sent);
    } else if (++entry.xmit == 0) {
        // A wrapped counter must not read 0, or the next resend would pass for a first send,
        // advancing m_snd_nxt and popping an unrelated packet.
        entry.xmit = 1;
    }
    // A running timer is left alone, so later sends do not postpone the time-out of the oldest
    // segment.
    if (m_rto_start == 0) m_rto_start = armAt(now);
    return true;
}

}  // namespace Tou
}  // namespace Vornex
