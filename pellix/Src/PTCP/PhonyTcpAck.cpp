// Acknowledgement processing: round-trip time and time-out, the peer's
// window, release of acknowledged packets, congestion window, duplicate
// acknowledgements with fast recovery, and the bandwidth estimate.
#include <algorithm>

#include "PTCP/PhonyTcp.h"
#include "PTCP/PtcpLog.h"

namespace Vornex {
namespace Tou {

namespace {
// Applies the acknowledgement part of each incoming segment to the sender's state. processSender
// drives the rest: new data acknowledged feeds the round-trip estimate, frees send buffer and
// retransmission entries alike, and then grows the congestion window, while a repeated
// acknowledgement counts towards fast recovery. Everything works on the engine's shared fields, so
// the caller holds its lock. A false result means the buffer and the list no longer agree, and
// process closes the connection.
uint32_t clampU32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }
}  // namespace

bool CPhonyTcp::processSender(const PtcpInSegment& seg, uint32_t now) {
    // Echo only the timestamp of a segment that covers the position last acknowledged. With 1000
    // acknowledged, seq 1000 of length 500 qualifies; one at 1500, beyond a gap, or one without
    // payload does not.
    if (seqLessEq(seg.seq, m_last_ack_sent) && seqLess(m_last_ack_sent, seg.seq + seg.len)) m_ts_recent = seg.tsval;

    // Accepts only positions after m_snd_una and up to m_snd_nxt. An acknowledgement of bytes
    // never sent matches neither branch and leaves even the window unchanged.
    if (seqLess(m_snd_una, seg.ack) && seqLessEq(seg.ack, m_snd_nxt)) {
        if (seg.tsecr != 0) {
            int32_t rtt = static_cast<int32_t>(now - seg.tsecr);
            // An echo from the future says nothing about the path: skip the sample.
            if (rtt < 0)
                PTCP_LOG(1, "%s %d rtt lower zero! process crushed!\n", __FUNCTION__, __LINE__);
            else
                updateRtt(rtt);
        }
        m_snd_wnd = static_cast<uint32_t>(seg.wnd) << m_snd_wnd_scale;

        uint32_t acked = seg.ack - m_snd_una;
        m_snd_una = seg.ack;
        // Progress restarts the time-out for what is still outstanding; 0 stops it when nothing
        // is.
        m_rto_start = m_snd_una == m_snd_nxt ? 0 : armAt(now);
        if (!m_send_buffer->consumeReadData(acked)) {
            PTCP_LOG(1, "call consumeReadData failed, nAcked[%u]!\n", acked);
            return false;
        }
        m_stat.freeSendBytes = freeSendSpace();
        m_stat.peerWindow = m_snd_wnd;
        m_stat.srtt = m_rx_srtt;
        m_stat.rto = m_rx_rto;

        // Releases the entries matching the bytes just freed: 2428 acknowledged bytes remove
        // entries of 1428 and 1000. Running out of entries first means the bookkeeping is broken.
        while (acked > 0) {
            if (m_retrans_list.empty()) {
                PTCP_LOG(1, "%s %d retrans list is crushed empty!\n", __FUNCTION__, __LINE__);
                return false;
            }
            PtcpSegment& front = m_retrans_list.front();
            if (acked < front.len) {
                front.len -= acked;
                break;
            }
            acked -= front.len;
            m_retrans_list.pop_front();
        }
        onNewAckWindow();
        m_stat.congestionWindow = m_cwnd;
    } else if (seg.ack == m_snd_una) {
        m_snd_wnd = static_cast<uint32_t>(seg.wnd) << m_snd_wnd_scale;
        if (seg.len == 0) onDuplicateAck();
    }
    sampleBandwidth(now);
    return true;
}

void CPhonyTcp::updateRtt(int32_t rtt) {
    if (rtt < 20) rtt /= 2;
    uint64_t sample = static_cast<uint64_t>(rtt);
    // Zero means no sample yet. A first sample of 100 gives srtt 100, variance 50 and a time-out
    // of 300; a following 200 gives 112, 62 and 360.
    if (m_rx_srtt == 0) {
        m_rx_srtt = static_cast<uint32_t>(sample);
        m_rx_rttvar = static_cast<uint32_t>(sample / 2);
    } else {
        uint64_t previous = m_rx_srtt;
        uint64_t deviation = sample > previous ? sample - previous : previous - sample;
        m_rx_srtt = clampU32((7 * previous + sample) / 8);
        m_rx_rttvar = clampU32((deviation + 3 * static_cast<uint64_t>(m_rx_rttvar)) / 4);
    }
    uint64_t rto = m_rx_srtt + std::max<uint64_t>(1, 4 * static_cast<uint64_t>(m_rx_rttvar));
    // Kept between 250 ms and 60 s, so a very steady path does not cause hasty resends.
    m_rx_rto = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(rto, 250), 60000));
}

// Congestion window after an acknowledgement that moved m_snd_una.
void CPhonyTcp::onNewAckWindow() {
    // Progress before the third duplicate clears the count, so only an unbroken run starts
    // recovery.
    if (m_dup_acks < 3) {
        m_dup_acks = 0;
        if (m_cwnd < m_ssthresh)
            m_cwnd += m_mss;  // slow start
        else
            m_cwnd += std::max(m_mss * m_mss / m_cwnd, m_mss / 4);
    } else if (seqLess(m_snd_una, m_recover)) {
        // Partial acknowledgement during recovery: the next hole goes out on the next tick.
        markOldestForResend();
        m_cwnd += std::max(m_mss * m_mss / m_cwnd, m_mss / 16);
    } else {
        m_dup_acks = 0;
        // Everything sent before recovery began has now arrived, so normal growth resumes from
        // here.
        m_cwnd = std::max(m_ssthresh, m_snd_nxt - m_snd_una) + 8 * m_mss;
    }
}

void CPhonyTcp::onDuplicateAck() {
    // With nothing outstanding, a repeated acknowledgement cannot point to a loss.
    if (m_snd_una == m_snd_nxt) {
        m_dup_acks = 0;
        return;
    }
    ++m_dup_acks;
    if (m_dup_acks == 3) {
        // Recovery lasts until this position is acknowledged; onNewAckWindow treats anything short
        // of it as partial.
        m_recover = m_snd_nxt;
        markOldestForResend();
        // With 5000 bytes in flight and an m_mss of 1428, the threshold becomes 11424 and the
        // window 22848.
        m_ssthresh = std::max(m_snd_nxt - m_snd_una, 8 * m_mss);
        m_cwnd = m_ssthresh + 8 * m_mss;
    } else if (m_dup_acks > 3) {
        m_cwnd += std::max(m_mss * m_mss / m_cwnd, m_mss / 4);
    }
}

void CPhonyTcp::sampleBandwidth(uint32_t now) {
    // Zero means no starting point yet, so the first call only records one. Later, 50000 bytes
    // acknowledged in 200 ms give 2000000 bits per second.
    if (m_bw_seq != 0) {
        uint32_t dt = now - m_bw_time;
        if (dt < 100) return;
        double bits = static_cast<double>(m_snd_una - m_bw_seq) / (dt / 1000.0) * 8;
        uint32_t sample = bits >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(bits);
        if (m_bw == 0 && m_bw_sample == 0) {
            m_bw = sample;
            m_bw_sample = sample;
        } else {
            // Smoothed twice to damp bursts: with both values at 1000000, a sample of 2000000
            // moves m_bw_sample to 1125000 but m_bw only to 1015625.
            m_bw_sample = static_cast<uint32_t>((7 * static_cast<uint64_t>(m_bw_sample) + sample) / 8);
            m_bw = static_cast<uint32_t>((7 * static_cast<uint64_t>(m_bw) + m_bw_sample) / 8);
        }
    }
    m_bw_time = now;
    m_bw_seq = m_snd_una;
}

}  // namespace Tou
}  // namespace Vornex
