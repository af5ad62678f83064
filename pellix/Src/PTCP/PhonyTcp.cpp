// Engine construction, options, the segment writer and reader, and the
// connection state machine.
#include "PTCP/PhonyTcp.h"

#include <algorithm>
#include <cstring>

#include "PTCP/PtcpByteBuffer.h"
#include "PTCP/PtcpLog.h"

namespace Vornex {
namespace Tou {

// Turns outgoing stream ranges into segments, and incoming datagrams into connection events. A
// datagram passes from notifyPacket through parse, which checks the header and applies a hole
// list, to process, which runs the handshake and then the acknowledgement, receive and send steps
// in that order. Segments leave through packet and the notify receiver. m_lock guards the shared
// positions and lists; the connection callbacks run with it released, so they can call back into
// the engine. A connection leaves the listen state either by connect or by the peer's connect
// segment.
CPhonyTcp::CPhonyTcp(IPhonyTcpNotify* notify, IPtcpClock* clock)
    : m_notify(notify), m_clock(clock ? clock : monotonicPtcpClock()) {
    uint32_t now = now32();
    m_last_recv = now;
    m_last_send = now;
    m_recv_buffer = new CReceiverBuffer(m_rcv_buf_len + kRecvSlack);
    m_send_buffer = new CUdpSendBuffer(m_snd_buf_len);
    memset(m_header, 0, sizeof m_header);
    memset(m_hole_ext, 0, sizeof m_hole_ext);
    // Written once here because packet leaves this field alone; it refills all the other header
    // fields for each segment.
    putBe32(m_header + hdrConv, m_conv);
    initStat();
}

// Frees the two buffers the engine owns. closedown is not called, so destruction reports no
// OnTcpClosed.
CPhonyTcp::~CPhonyTcp() {
    PTCP_LOG(4, "~~CPhonyTcp [%p]\r\n", static_cast<void*>(this));
    delete m_recv_buffer;
    delete m_send_buffer;
    m_send_list.clear();
    m_retrans_list.clear();
    m_ooo_list.clear();
    m_ooo_blocks.clear();
}

PhonyTcpState CPhonyTcp::state() {
    Infra::CMutexGuard guard(m_lock);
    return m_state;
}

// Needs m_lock held on entry and holds it again on return. Other threads, or the callback itself,
// may change the engine in between, so a caller must not rely on state it read before the call.
// Without a receiver the lock is not released at all.
template <class Call>
void CPhonyTcp::callUnlocked(Call call) {
    if (!m_notify) return;
    m_lock.leave();
    call(m_notify);
    m_lock.enter();
}

// ---- options ------------------------------------------------------------

int CPhonyTcp::setOption(int option, int value) {
    Infra::CMutexGuard guard(m_lock);  // the timer thread reads these fields
    switch (option) {
    case ptcpOptNoDelay:
        // The option is the inverse of the field: value 0 turns Nagle on, any other value turns it
        // off.
        m_use_nagle = (value == 0);
        return 0;
    case ptcpOptAckDelay:
        m_ack_delay = static_cast<uint32_t>(value);
        tellDueIfSooner();  // a shorter delay brings a pending acknowledgement forward
        return 0;
    case ptcpOptRcvBuf:
        if (!resizeReceiveBuffer(static_cast<uint32_t>(value))) {
            PTCP_LOG(1, "%s %d resize recv buffer[%d] failed!\n", __FUNCTION__, __LINE__, value);
            return -1;
        }
        return 0;
    case ptcpOptSndBuf: {
        if (m_send_buffer->setCapacity(static_cast<uint32_t>(value)))
            m_snd_buf_len = static_cast<uint32_t>(value);
        else
            PTCP_LOG(1, "%s %d set capacity failed!\n", __FUNCTION__, __LINE__);
        return 0;
    }
    // Accepted with any value and without effect, because there is no other mode to switch to.
    case ptcpOptPacketMode:
        PTCP_LOG(4, "%s %d phony tcp only support packet mode!\n", __FUNCTION__, __LINE__);
        return 0;
    default:
        PTCP_LOG(1, "%s %d ptcp is not support opt[%d]\n", __FUNCTION__, __LINE__, option);
        return -1;
    }
}

// Returns -1 for a null out or an unknown option. The lock is needed for more than reading, since
// the ptcpOptSndFree query can also set m_write_blocked.
int CPhonyTcp::getOption(int option, uint32_t* out) {
    if (!out) return -1;
    Infra::CMutexGuard guard(m_lock);
    switch (option) {
    case ptcpOptNoDelay:
        *out = !m_use_nagle;
        return 0;
    case ptcpOptAckDelay:
        *out = m_ack_delay;
        return 0;
    case ptcpOptRcvBuf:
        *out = m_rcv_buf_len;
        return 0;
    case ptcpOptSndBuf:
        *out = m_snd_buf_len;
        return 0;
    case ptcpOptRcvBuffered:
        m_recv_buffer->getBuffered(out);
        return 0;
    case ptcpOptSndFree:
        m_send_buffer->getWriteRemaining(out);
        // A sender that sees little room is told when there is more
        // (OnTcpSendReady), as if its send had been refused.
        if (*out < kSendReadyBelow) m_write_blocked = true;
        return 0;
    default:
        PTCP_LOG(1, "%s %d ptcp is not support opt[%d]\n", __FUNCTION__, __LINE__, option);
        return -1;
    }
}

// ---- segment writer -----------------------------------------------------

int CPhonyTcp::packet(uint32_t seq, uint8_t flags, uint32_t offset, uint32_t len, uint32_t now, bool withHoles) {
    putBe32(m_header + hdrSeq, seq);
    putBe32(m_header + hdrAck, m_rcv_nxt);
    m_header[hdrExt] = 0;
    m_header[hdrFlags] = flags;
    // The field has 16 bits, so the window travels scaled down: 262144 with scale 3 goes out as
    // 32768, and the peer shifts it back. The shift rounds down, so the offer never exceeds the
    // real window.
    putBe16(m_header + hdrWnd, static_cast<uint16_t>(m_rcv_wnd >> m_rcv_wnd_scale));
    putBe32(m_header + hdrTsval, now);
    putBe32(m_header + hdrTsecr, m_ts_recent);
    // processSender compares incoming segments with this position to choose which peer timestamp
    // to echo.
    m_last_ack_sent = m_rcv_nxt;

    IoVec pieces[2];
    pieces[0].data = reinterpret_cast<char*>(m_header);
    pieces[0].len = kPtcpHeaderSize;
    int count = 1;
    if (len > 0) {
        uint32_t bytes = 0;
        int pieceCount = 0;
        if (m_send_buffer->readOffset(&pieces[1], &pieceCount, len, offset, &bytes) != fifoOk) {
            PTCP_LOG(1, "%s %d packet failed!\n", __FUNCTION__, __LINE__);
            return 2;
        }
        // A short read would send fewer bytes than the list entry stands for, and the stream
        // positions would no longer match the payload, so nothing is sent.
        if (bytes != len) {
            PTCP_LOG(1, "%s %d read length is not equal, read len:%u need len:%u\n!\n", __FUNCTION__, __LINE__,
                     bytes, len);
            return 2;
        }
        // A segment carries either payload or a hole list, never both, so two pieces are enough.
        count = 2;
    } else if (withHoles) {
        uint32_t extLen = buildHoleList(m_ooo_blocks, m_rcv_nxt, m_hole_ext);
        if (extLen > 0) {
            pieces[1].data = reinterpret_cast<char*>(m_hole_ext);
            pieces[1].len = extLen;
            // Set only when a list follows, because parse takes the byte after the header as the
            // list length whenever this is nonzero.
            m_header[hdrExt] = 1;
            count = 2;
        }
    }

    int result = m_notify ? m_notify->TcpWritePacket(this, pieces, count) : 0;
    // Only a data segment reports a failed write to the caller. A failed pure acknowledgement goes
    // on as if sent.
    if (result != 0 && len > 0) {
        PTCP_LOG(1, "%s %d TcpWritePacket failed!\n", __FUNCTION__, __LINE__);
        return result;
    }
    if (len > 0) m_last_send = now;
    // Every segment carries m_rcv_nxt, so data going out also settles a pending delayed
    // acknowledgement; 0 means that timer is not running.
    m_ts_ack = 0;
    return 0;
}

// ---- segment reader -----------------------------------------------------

bool CPhonyTcp::notifyPacket(const char* data, uint32_t size) {
    // An oversized datagram is refused with false, while parse ignores one that is too short and
    // returns true.
    if (size > kPtcpMaxDatagram) {
        PTCP_LOG(2, "%s %d packet too large!\n", __FUNCTION__, __LINE__);
        return false;
    }
    return parse(data, size);
}

bool CPhonyTcp::parse(const char* data, uint32_t size) {
    if (!data || size < kPtcpHeaderSize) {
        PTCP_LOG(2, "%s %d invalid buffer size:%d, we ignore this error!\n", __FUNCTION__, __LINE__,
                 static_cast<int>(size));
        return true;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    PtcpInSegment seg;
    seg.conv = getBe32(bytes + hdrConv);
    seg.seq = getBe32(bytes + hdrSeq);
    seg.ack = getBe32(bytes + hdrAck);
    seg.ext = bytes[hdrExt];
    seg.flags = bytes[hdrFlags];
    seg.wnd = getBe16(bytes + hdrWnd);
    seg.tsval = getBe32(bytes + hdrTsval);
    seg.tsecr = getBe32(bytes + hdrTsecr);
    // Checked before the hole list, so a datagram with another conv value cannot mark anything for
    // resending. It is ignored, not treated as an error.
    if (seg.conv != m_conv) return true;

    uint32_t payloadAt = kPtcpHeaderSize;
    if (seg.ext) {
        uint32_t extLen = size > kPtcpHeaderSize ? bytes[kPtcpHeaderSize] : 0;
        // The extension is one length byte and then that many bytes. With a 24-byte header and a
        // length of 9, the payload starts at 34. A datagram that sets ext but ends at the header
        // fails too, since 25 is more than 24.
        if (kPtcpHeaderSize + 1 + extLen > size) {
            PTCP_LOG(2, "invalid TotalExtLength:%d, we ignore this error!\n",
                     static_cast<int>(kPtcpHeaderSize + 1 + extLen));
            return false;
        }
        // Marking changes m_marked, which the tick uses as well. The guard ends with this block,
        // before process takes the lock itself.
        Infra::CMutexGuard guard(m_lock);
        if (!applyHoleList(bytes + kPtcpHeaderSize + 1, extLen)) return false;
        payloadAt = kPtcpHeaderSize + 1 + extLen;
    }
    seg.data = data + payloadAt;
    seg.len = size - payloadAt;
    return process(seg);
}

// A hole list marks the unacknowledged segments that lie wholly inside a
// reported gap. An option that runs past its block is refused.
bool CPhonyTcp::applyHoleList(const uint8_t* ext, uint32_t extLen) {
    uint32_t optLen = 0;
    bool ok = parseHoleList(ext, extLen, [this](uint32_t lo, uint32_t hi) { markHole(lo, hi); }, &optLen);
    if (!ok) PTCP_LOG(2, "invalid data len :%d, we ignore this error!\n", static_cast<int>(optLen));
    return ok;
}

// A gap is only recorded here; the tick visits the segments inside it. The
// same gaps come with every acknowledgement until repaired, so a gap that an
// earlier one contains adds nothing.
void CPhonyTcp::markHole(uint32_t lo, uint32_t hi) { markForResend(lo, hi); }

// Both ends are inclusive, and a range that ends before it starts is ignored. With [1000, 1999]
// recorded, [1200, 1500] adds nothing, while [900, 2500] replaces it as seq 900, len 1601. Ranges
// that only partly overlap are kept side by side.
void CPhonyTcp::markForResend(uint32_t lo, uint32_t hi) {
    if (seqLess(hi, lo)) return;
    for (PtcpRange& range : m_marked) {
        ++m_scan_steps;
        uint32_t last = range.seq + range.len - 1;
        if (seqLessEq(range.seq, lo) && seqLessEq(hi, last)) return;
        if (seqLessEq(lo, range.seq) && seqLessEq(last, hi)) {
            range = PtcpRange{lo, hi - lo + 1};
            return;
        }
    }
    m_marked.push_back(PtcpRange{lo, hi - lo + 1});
}

std::deque<PtcpSegment>::iterator CPhonyTcp::firstUnackedFrom(uint32_t seq) {
    // Relative to the oldest unacknowledged byte the positions ascend, also across the wrap.
    uint32_t base = m_retrans_list.empty() ? 0 : m_retrans_list.front().seq;
    // Distances from the oldest entry keep their order when sequence numbers wrap: with base
    // 0xFFFFFFF0, position 0x10 lies at distance 0x20. A seq before the base would give a huge
    // distance, so it is set to 0 and the search yields the first entry.
    uint32_t wanted = seq - base;
    if (seqLess(seq, base)) wanted = 0;
    return std::partition_point(m_retrans_list.begin(), m_retrans_list.end(), [&](const PtcpSegment& segment) {
        ++m_scan_steps;
        return segment.seq - base < wanted;
    });
}

// ---- state machine ------------------------------------------------------

bool CPhonyTcp::process(PtcpInSegment& seg) {
    // Locked by hand instead of by a guard, because closedown and OnTcpRecvReady must run with the
    // lock released. Each return path therefore has to leave the lock itself.
    m_lock.enter();
    uint32_t now = now32();
    m_last_recv = now;
    if (m_state == tcpStateClosed) {
        PTCP_LOG(1, "%s %d ptcp is close!\n", __FUNCTION__, __LINE__);
        m_lock.leave();
        return false;
    }
    if (seg.flags & ptcpFlagRst) {
        // Only the peer knows the next position it sends: a reset anywhere
        // else may be forged. One inside the window is answered with an
        // acknowledgement (a peer that really reset learns where to aim).
        if (seg.seq != m_rcv_nxt) {
            // Unsigned distance: with 1000 expected and a window of 65535, seq 1500 gives 500 and
            // is inside, while 999 wraps to 4294967295 and is outside.
            bool inWindow = seg.seq - m_rcv_nxt < m_rcv_wnd;
            PTCP_LOG(2, "%s %d ignore rst segment, seq:%u expected:%u\n", __FUNCTION__, __LINE__, seg.seq, m_rcv_nxt);
            if (inWindow) packet(m_snd_nxt, 0, 0, 0, now, false);
            tellDueIfSooner();  // the segment's hole list may have marked resends
            m_lock.leave();
            return true;
        }
        m_lock.leave();
        PTCP_LOG(1, "%s %d recv rst segment!\n", __FUNCTION__, __LINE__);
        closedown(ptcpErrConnReset);
        return false;
    }

    bool ctl = (seg.flags & ptcpFlagCtl) != 0;
    if (ctl) {
        if (seg.len <= 1) {
            PTCP_LOG(1, "%s %d Missing control code\n", __FUNCTION__, __LINE__);
            m_lock.leave();
            return false;
        }
        uint8_t code = static_cast<uint8_t>(seg.data[0]);
        if (code != kPtcpCtlConnect) {
            PTCP_LOG(2, "%s %d Unknown control code:%d\n", __FUNCTION__, __LINE__, code);
            m_lock.leave();
            return false;
        }
        // The options are read before processSender, which scales the window of this same segment.
        parseOptions(reinterpret_cast<const uint8_t*>(seg.data) + 1, seg.len - 1);
        // A repeated connect segment in any later state changes no state and queues no second
        // answer.
        if (m_state == tcpStateListen) {
            m_state = tcpStateSynReceived;
            PTCP_LOG(4, "%s %d State:TCP_SYN_RECEIVED, this:%p\n", __FUNCTION__, __LINE__, static_cast<void*>(this));
            queueConnect();
        } else if (m_state == tcpStateSynSent) {
            enterEstablished(true);
        }
    }

    if (!processSender(seg, now)) {
        PTCP_LOG(1, "%s %d process sender failed!\n", __FUNCTION__, __LINE__);
        m_lock.leave();
        closedown(ptcpErrConnAborted);
        return false;
    }
    // On the accepting side, a segment without the control flag completes the handshake. This
    // comes after processSender, so its acknowledgement and window are already in place when
    // OnTcpConnected runs.
    if (m_state == tcpStateSynReceived && !ctl) enterEstablished(false);

    // Waits for real room instead of waking the sender for each freed packet: with the default
    // buffers, usage must fall below (131072 + 65535) / 2 = 98303 bytes.
    if (m_write_blocked && m_send_buffer->used() < (m_snd_buf_len + m_rcv_buf_len) / 2) {
        // Cleared before the callback, so that a send refused inside it can set the flag again.
        m_write_blocked = false;
        callUnlocked([this](IPhonyTcpNotify* notify) { notify->OnTcpSendReady(this); });
    }

    int ackMode = ackNone;
    bool newData = false;
    if (!processReceiver(seg, &ackMode, &newData, now)) {
        m_lock.leave();
        closedown(ptcpErrConnAborted);
        return false;
    }
    // Runs after both steps because it depends on them: the acknowledgement may have opened the
    // window, and processReceiver has chosen the acknowledgement mode.
    attemptSend(ackMode);
    tellDueIfSooner();
    m_lock.leave();
    if (m_notify) m_notify->OnTcpRecvReady(this, newData);
    return true;
}

void CPhonyTcp::enterEstablished(bool byConnect) {
    m_state = tcpStateEstablished;
    if (byConnect)
        PTCP_LOG(4, "%s %d State: TCP_ESTABLISHED, this:%p\n", __FUNCTION__, __LINE__, static_cast<void*>(this));
    else
        PTCP_LOG(4, "%s %d State: TCP_ESTABLISHED\n", __FUNCTION__, __LINE__);
    // Must come before the callback, so that packets sent from OnTcpConnected already use the full
    // segment size and the larger congestion window.
    applyMtu();
    callUnlocked([this](IPhonyTcpNotify* notify) { notify->OnTcpConnected(this); });
}

void CPhonyTcp::applyMtu() {
    // With the default MTU of 1480 this gives 1428. The two lines below only raise values: m_cwnd
    // goes from 488 to 5712, and m_ssthresh stays at 65535.
    m_mss = m_mtu - 52;  // 20 IP + 8 UDP + 24 PTCP header bytes
    m_ssthresh = std::max(m_ssthresh, 4 * m_mss);
    m_cwnd = std::max(m_cwnd, 4 * m_mss);
}

int CPhonyTcp::connect() {
    Infra::CMutexGuard guard(m_lock);
    // Only a fresh engine can connect; a second call, or one after the peer's connect segment has
    // arrived, fails with ptcpErrInvalid.
    if (m_state != tcpStateListen) {
        m_error = ptcpErrInvalid;
        return -1;
    }
    m_state = tcpStateSynSent;
    PTCP_LOG(4, "%s %d Ptcp current state--tcpStateSynSent\n", __FUNCTION__, __LINE__);
    queueConnect();
    attemptSend(ackNone);
    tellDueIfSooner();
    return 0;
}

// Shared by both sides: connect queues the opening segment with it, and process queues the answer.
// The payload is the control code, then option kind, length 1 and our window scale, 4 bytes in
// all.
void CPhonyTcp::queueConnect() {
    PtcpByteBuffer payload;
    payload.appendByte(kPtcpCtlConnect);
    if (m_wnd_scale_enabled) {
        payload.appendByte(ptcpOptWndScale);
        payload.appendByte(1);
        payload.appendByte(m_rcv_wnd_scale);
    }
    // The peer's window is still unknown, so it is set to just this payload; processSender
    // replaces it once the peer's acknowledgement arrives.
    m_snd_wnd = payload.unread();
    CPacket connectPacket(payload.unread(), 0);
    if (!connectPacket.valid()) return;
    memcpy(connectPacket.getBuffer(), payload.unreadData(), payload.unread());
    queue(connectPacket, true);
}

// Must be called without the lock, as the callback at the end may re-enter the engine. The state
// test and change happen under one lock, so when two threads close at once only the first reports
// OnTcpClosed.
void CPhonyTcp::closedown(int error) {
    {
        Infra::CMutexGuard guard(m_lock);
        if (m_state == tcpStateClosed) return;
        PTCP_LOG(4, "%s %d State: TCP_CLOSED\n", __FUNCTION__, __LINE__);
        m_state = tcpStateClosed;
    }
    if (m_notify) m_notify->OnTcpClosed(this, error);
}

}  // namespace Tou
}  // namespace Vornex
