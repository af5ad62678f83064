// Receiving half of the engine: storing payload in order or ahead of order,
// choosing how to acknowledge, handing packets to the user, the receive
// window and its scale negotiated in the CONNECT options.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "PTCP/PhonyTcp.h"
#include "PTCP/PtcpLog.h"

namespace Vornex {
namespace Tou {

bool CPhonyTcp::processReceiver(PtcpInSegment& seg, int* ackMode, bool* newData, uint32_t now) {
    if (seg.seq != m_rcv_nxt)
        *ackMode = ackImmediate;
    else if (seg.len > 0)
        *ackMode = m_ack_delay != 0 ? ackDelayed : ackImmediate;

    bool inWindow = seqLessEq(m_rcv_nxt, seg.seq);
    uint32_t len = inWindow ? seg.len : 0;
    uint32_t freeSpace = freeRecvSpace();
    m_stat.freeRecvBytes = windowSpace();
    uint32_t offset = seg.seq - m_rcv_nxt;
    if (inWindow && static_cast<uint64_t>(offset) + len > freeSpace) {
        if (len > 0)
            PTCP_LOG(2, "%s %d exceed receiver capacity! discard this packet,seq:%u\n", __FUNCTION__, __LINE__,
                     seg.seq);
        len = 0;
    }

    // What is held stays: a packet is never split, so a segment that overlaps
    // a packet held ahead of order is dropped whole, and its sender repairs
    // whatever of it was new.
    if (len > 0 && overlapsHeld(seg.seq, len)) len = 0;

    if (len > 0 && ((seg.flags & ptcpFlagCtl) || m_shutdown != 0)) {
        // Control payload takes stream space but is not stored; ahead of
        // order it is dropped and comes again.
        if (offset == 0) {
            m_recv_buffer->skip(len);
            m_rcv_nxt += len;
            takeHeldInOrder(ackMode);
        }
    } else if (len > 0) {
        CPacket payload(len, 0);
        int result = payload.valid() ? fifoOk : fifoInvalid;
        if (result == fifoOk) {
            memcpy(payload.getBuffer(), seg.data, len);
            result = m_recv_buffer->writeOffset(payload, offset, nullptr);
        }
        if (result != fifoOk) {
            PTCP_LOG(1, "%s %d process write offset falied!\n", __FUNCTION__, __LINE__);
            return false;
        }
        *newData = true;
        if (offset == 0) {
            advanceInOrder(len);
            takeHeldInOrder(ackMode);
            m_stat.freeRecvBytes = windowSpace();
        } else {
            holdAhead(seg.seq, len);
        }
    }

    if (*ackMode == ackImmediate) packet(m_snd_nxt, 0, 0, 0, now, inWindow);
    return true;
}

// Whether [seq, seq + len) meets a range held ahead of order. Segments
// mostly arrive above everything held, so the blocks are searched from the
// top: only the highest one starting below the end can meet the segment.
bool CPhonyTcp::overlapsHeld(uint32_t seq, uint32_t len) const {
    for (auto it = m_ooo_blocks.rbegin(); it != m_ooo_blocks.rend(); ++it) {
        if (seqLessEq(seq + len, it->seq)) continue;
        return seqLess(seq, it->seq + it->len);
    }
    return false;
}

// Records a packet held ahead of order (it meets nothing held): in the
// packet list and merged into the blocks, both searched from the top.
void CPhonyTcp::holdAhead(uint32_t seq, uint32_t len) {
    auto at = m_ooo_list.end();
    while (at != m_ooo_list.begin() && seqLess(seq, std::prev(at)->seq)) --at;
    m_ooo_list.insert(at, {seq, len});

    auto next = m_ooo_blocks.end();
    while (next != m_ooo_blocks.begin() && seqLess(seq, std::prev(next)->seq)) --next;
    bool joinsBelow = next != m_ooo_blocks.begin() && std::prev(next)->seq + std::prev(next)->len == seq;
    bool joinsAbove = next != m_ooo_blocks.end() && seq + len == next->seq;
    if (joinsBelow) {
        auto below = std::prev(next);
        below->len += len;
        if (joinsAbove) {
            below->len += next->len;
            m_ooo_blocks.erase(next);
        }
    } else if (joinsAbove) {
        next->seq = seq;
        next->len += len;
    } else {
        m_ooo_blocks.insert(next, {seq, len});
    }
}

// The receive store has moved the held packets that now follow the in-order
// data into its FIFO; count them and advance past them.
void CPhonyTcp::takeHeldInOrder(int* ackMode) {
    while (!m_ooo_list.empty() && m_ooo_list.front().seq == m_rcv_nxt) {
        *ackMode = ackImmediate;
        uint32_t len = m_ooo_list.front().len;
        advanceInOrder(len);
        m_ooo_list.pop_front();
        PtcpRange& block = m_ooo_blocks.front();
        block.seq += len;
        block.len -= len;
        if (block.len == 0) m_ooo_blocks.pop_front();
    }
}

void CPhonyTcp::advanceInOrder(uint32_t len) {
    m_recv_buffer->consumeWriteBuffer(len);
    m_rcv_nxt += len;
    m_rcv_wnd -= std::min(len, m_rcv_wnd);
}

// Held packets must lie inside the free space, or the in-order data could
// not count them once the gap before them closes: after a shrink the ones
// beyond it are released (their sender sends them again).
void CPhonyTcp::dropHeldBeyond(uint32_t freeSpace) {
    while (!m_ooo_list.empty()) {
        const PtcpRange& last = m_ooo_list.back();
        uint32_t offset = last.seq - m_rcv_nxt;
        if (static_cast<uint64_t>(offset) + last.len <= freeSpace) break;
        m_recv_buffer->dropAhead(offset);
        PtcpRange& block = m_ooo_blocks.back();
        block.len -= last.len;
        if (block.len == 0) m_ooo_blocks.pop_back();
        m_ooo_list.pop_back();
    }
}

int CPhonyTcp::recv(CPacket& out, bool peek) {
    Infra::CMutexGuard guard(m_lock);
    if (m_state != tcpStateEstablished) {
        m_error = ptcpErrNotConnected;
        return -1;
    }
    int result = m_recv_buffer->read(out, peek);
    if (result == fifoNoRoom) {
        m_error = ptcpErrWouldBlock;
        return -1;
    }
    if (result == fifoInvalid) {
        PTCP_LOG(1, "%s %d recv failed!\n", __FUNCTION__, __LINE__);
        m_error = ptcpErrConnAborted;
        return -1;
    }
    if (result != fifoOk) {
        PTCP_LOG(1, "%s %d recv buffer read error!\n", __FUNCTION__, __LINE__);
        m_error = ptcpErrConnAborted;
        return -1;
    }
    refreshReceiveWindow();
    tellDueIfSooner();
    // A packet counts once, when it is taken: a reader that peeks a packet it
    // cannot pass on yet peeks it again later.
    if (!peek) m_stat.bytesRecv += out.size();
    m_stat.freeRecvBytes = windowSpace();
    return static_cast<int>(out.size());
}

// Removes the packet a peek returned. The space it frees reopens the window
// as a read does: otherwise a window closed while the last packets were
// peeked would stay closed with nothing left to read.
void CPhonyTcp::pop() {
    Infra::CMutexGuard guard(m_lock);
    m_stat.bytesRecv += m_recv_buffer->pop();
    refreshReceiveWindow();
    tellDueIfSooner();
    m_stat.freeRecvBytes = windowSpace();
}

// Reopens the advertised window once enough space has been freed; a window
// that was closed lets queued data out at once.
void CPhonyTcp::refreshReceiveWindow() {
    uint32_t freeSpace = windowSpace();
    if (freeSpace <= m_rcv_wnd || freeSpace - m_rcv_wnd < std::min(m_rcv_buf_len / 2, m_mss)) return;
    uint32_t previous = m_rcv_wnd;
    m_rcv_wnd = freeSpace;
    if (previous == 0) attemptSend(ackImmediate);
}

bool CPhonyTcp::resizeReceiveBuffer(uint32_t size) {
    Infra::CMutexGuard guard(m_lock);
    return resizeReceiveBufferLocked(size);
}

bool CPhonyTcp::resizeReceiveBufferLocked(uint32_t size) {
    uint8_t scale = 0;
    uint32_t shifted = size;
    while (shifted > 65535) {
        shifted >>= 1;
        ++scale;
    }
    uint32_t capacity = shifted << scale;
    if (capacity == 0 || !m_recv_buffer->setCapacity(capacity + kRecvSlack)) {
        PTCP_LOG(1, "%s %d set capacity failed!\n", __FUNCTION__, __LINE__);
        return false;
    }
    dropHeldBeyond(freeRecvSpace());
    m_rcv_buf_len = capacity;
    m_rcv_wnd_scale = scale;
    m_ssthresh = capacity;
    m_rcv_wnd = windowSpace();
    return true;
}

void CPhonyTcp::parseOptions(const uint8_t* bytes, uint32_t n) {
    bool scaleSeen = false;
    uint32_t pos = 0;
    while (pos < n) {
        uint8_t kind = bytes[pos++];
        if (kind == ptcpOptEnd) break;
        if (kind == ptcpOptNoop) continue;
        if (pos >= n || n - pos - 1 < bytes[pos]) {
            PTCP_LOG(1, "%s %d Invalid option length received\n", __FUNCTION__, __LINE__);
            return;
        }
        uint8_t len = bytes[pos++];
        applyOption(kind, bytes + pos, len);
        if (kind == ptcpOptWndScale) scaleSeen = true;
        pos += len;
    }
    if (scaleSeen) return;
    PTCP_LOG(2, "%s %d Peer doesn't support window scaling\n", __FUNCTION__, __LINE__);
    if (m_rcv_wnd_scale != 0) {
        resizeReceiveBufferLocked(65535);
        m_snd_wnd_scale = 0;
    }
}

void CPhonyTcp::applyOption(uint8_t kind, const uint8_t* value, uint8_t len) {
    if (kind == ptcpOptMss) {
        PTCP_LOG(2, "%s %d Peer specified MSS option which is not supported\n", __FUNCTION__, __LINE__);
    } else if (kind == ptcpOptWndScale) {
        if (len == 1 && value[0] <= kPtcpMaxWndScale)
            m_snd_wnd_scale = value[0];
        else
            PTCP_LOG(2, "%s %d Invalid window scale option received\n", __FUNCTION__, __LINE__);
    }
}

}  // namespace Tou
}  // namespace Vornex
