// The PTCP protocol engine: one reliable, ordered, packet-preserving
// connection carried in UDP datagrams. It owns no socket and no thread: the
// transport feeds it datagrams (notifyPacket) and timer ticks (notifyClock),
// the channel calls send/recv, and everything it emits goes through
// IPhonyTcpNotify.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <vector>

#include "PTCP/ChannelTrace.h"
#include "PTCP/PtcpClock.h"
#include "PTCP/PtcpStat.h"
#include "PTCP/PtcpWire.h"
#include "PTCP/ReceiverBuffer.h"
#include "PTCP/UdpSenderBuffer.h"

namespace Vornex {
namespace Tou {

class CPhonyTcp;

enum PhonyTcpState {
    tcpStateListen = 0,
    tcpStateSynSent = 1,
    tcpStateSynReceived = 2,
    tcpStateEstablished = 3,
    tcpStateClosed = 4,
};

// Error codes the engine records and reports (Winsock numbering).
enum PtcpError {
    ptcpErrInvalid = 22,
    ptcpErrWouldBlock = 10035,
    ptcpErrConnAborted = 10053,
    ptcpErrConnReset = 10054,
    ptcpErrNotConnected = 10057,
};

// Engine options of setOption/getOption.
enum PtcpOption {
    ptcpOptNoDelay = 0,
    ptcpOptAckDelay = 1,
    ptcpOptRcvBuf = 2,
    ptcpOptSndBuf = 3,
    ptcpOptRcvBuffered = 4,
    ptcpOptSndFree = 5,
    ptcpOptPacketMode = 6,
};

class IPhonyTcpNotify {
public:
    virtual void OnTcpConnected(CPhonyTcp* tcp) = 0;
    virtual void OnTcpRecvReady(CPhonyTcp* tcp, bool newData) = 0;
    virtual void OnTcpSendReady(CPhonyTcp* tcp) = 0;
    virtual void OnTcpClosed(CPhonyTcp* tcp, int error) = 0;
    // Puts one segment on the wire, the pieces gathered into one datagram; 0 means sent.
    virtual int TcpWritePacket(CPhonyTcp* tcp, IoVec* pieces, int count) = 0;
    // A timer now falls due sooner than the engine last said (getNextClock
    // or this call): at dueMs, the low 32 bits of its clock. Called with the
    // engine's lock held: must not call back into the engine.
    virtual void OnTcpTimerDue(CPhonyTcp* tcp, uint32_t dueMs) {
        (void)tcp;
        (void)dueMs;
    }
    virtual ~IPhonyTcpNotify() = default;
};

// One entry of the send list or the retransmission list.
struct PtcpSegment {
    uint32_t seq;
    uint32_t len;
    uint32_t lastRetransMs;  // low 32 clock bits at the last hole-driven resend, 0 none
    uint8_t xmit;            // transmissions so far, 0 = never sent
    uint8_t ctrl;
    uint64_t queuedMs;
};

// A received segment, header fields in host order.
struct PtcpInSegment {
    uint32_t conv;
    uint32_t seq;
    uint32_t ack;
    uint8_t ext;
    uint8_t flags;
    uint16_t wnd;
    uint32_t tsval;
    uint32_t tsecr;
    const char* data;
    uint32_t len;
};

// Acknowledgement mode handed from the receive step to the send step.
enum PtcpAckMode { ackNone = 0, ackDelayed = 1, ackImmediate = 2 };

class CPhonyTcp {
public:
    // Largest user packet: one that fits a datagram the peer accepts.
    static constexpr uint32_t kMaxPacket = kPtcpMaxDatagram - kPtcpHeaderSize;
    // Free send space below which a look at it asks for OnTcpSendReady.
    static constexpr uint32_t kSendReadyBelow = 65536;

    explicit CPhonyTcp(IPhonyTcpNotify* notify, IPtcpClock* clock = nullptr);
    ~CPhonyTcp();
    CPhonyTcp(const CPhonyTcp&) = delete;
    CPhonyTcp& operator=(const CPhonyTcp&) = delete;

    int connect();
    bool notifyPacket(const char* data, uint32_t size);
    int setOption(int option, int value);
    int getOption(int option, uint32_t* out);

    int send(CPacket& packet);
    int sendv(CPacket* packets, int count, int* queued);
    int recv(CPacket& out, bool peek);
    void pop();

    bool getNextClock(uint32_t now, int* timeout);
    void notifyClock(uint32_t now);
    void getTraceInfo(ChannelTrace& out);
    bool resizeReceiveBuffer(uint32_t size);

    void initStat();
    void resetStat();
    void getStat(PtcpStat& out, uint64_t* startMs);

    PhonyTcpState state();
    int lastError() const { return m_error; }

private:
    friend struct PtcpTestAccess;  // lets tests start the streams at chosen positions

    uint32_t now32() { return static_cast<uint32_t>(m_clock->nowMs()); }
    // Timer start times use 0 for "not running"; a clock reading of 0 arms them at 1.
    static uint32_t armAt(uint32_t now) { return now ? now : 1; }
    // The receive store holds one largest packet more than the buffer the
    // window offers: a sender may send a whole packet past the window, and
    // dropping it would stall the stream until the retransmission time-out.
    static constexpr uint32_t kRecvSlack = kMaxPacket;
    uint32_t freeRecvSpace() const { return m_recv_buffer->remaining(); }
    // Free space the window may offer: the store's less the slack.
    uint32_t windowSpace() const { return freeRecvSpace() > kRecvSlack ? freeRecvSpace() - kRecvSlack : 0; }
    uint32_t freeSendSpace() const { return m_send_buffer->remaining(); }

    // Segment format and states.
    int packet(uint32_t seq, uint8_t flags, uint32_t offset, uint32_t len, uint32_t now, bool withHoles);
    bool parse(const char* data, uint32_t size);
    bool applyHoleList(const uint8_t* ext, uint32_t extLen);
    void markHole(uint32_t lo, uint32_t hi);
    // Asks for the segments lying wholly in [lo, hi] to be resent on the next tick.
    void markForResend(uint32_t lo, uint32_t hi);
    void markOldestForResend();
    // The first unacknowledged segment that does not start before seq.
    std::deque<PtcpSegment>::iterator firstUnackedFrom(uint32_t seq);
    bool process(PtcpInSegment& seg);
    void queueConnect();
    void applyMtu();
    void enterEstablished(bool byConnect);
    void closedown(int error);
    // Unlocks around a callback into the notify receiver.
    template <class Call> void callUnlocked(Call call);

    // Transmission.
    uint32_t queue(CPacket& packet, bool ctrl);
    void attemptSend(int ackMode);
    bool transmit(PtcpSegment& entry, uint32_t now);
    bool processSender(const PtcpInSegment& seg, uint32_t now);
    void updateRtt(int32_t rtt);
    void onNewAckWindow();
    void onDuplicateAck();
    void sampleBandwidth(uint32_t now);
    bool processReceiver(PtcpInSegment& seg, int* ackMode, bool* newData, uint32_t now);
    bool overlapsHeld(uint32_t seq, uint32_t len) const;
    void holdAhead(uint32_t seq, uint32_t len);
    void takeHeldInOrder(int* ackMode);
    void advanceInOrder(uint32_t len);
    void dropHeldBeyond(uint32_t freeSpace);
    void refreshReceiveWindow();
    bool clock_check(uint32_t now, int* timeout);
    // The earliest time a tick has something to do; false when nothing is armed.
    bool nextDue(uint32_t* at) const;
    // Tells OnTcpTimerDue when that time is now sooner than last said. Every
    // entry that can arm or advance a timer ends with it, lock held.
    void tellDueIfSooner();
    bool retransAckSegment(uint32_t now);
    void retransmitted(uint32_t len);
    void parseOptions(const uint8_t* bytes, uint32_t n);
    void applyOption(uint8_t kind, const uint8_t* value, uint8_t len);
    bool resizeReceiveBufferLocked(uint32_t size);

    IPhonyTcpNotify* m_notify;
    IPtcpClock* m_clock;
    int m_shutdown = 0;
    int m_error = 0;
    uint32_t m_conv = kPtcpConv;
    PhonyTcpState m_state = tcpStateListen;
    bool m_write_blocked = false;

    // Every packet held ahead of order, sorted; and the same bytes merged
    // into contiguous blocks, from which the hole lists are written.
    std::list<PtcpRange> m_ooo_list;
    std::list<PtcpRange> m_ooo_blocks;
    uint32_t m_rcv_buf_len = 65535;
    uint32_t m_rcv_nxt = 0;
    uint32_t m_rcv_wnd = 65535;
    uint32_t m_last_recv;
    uint8_t m_rcv_wnd_scale = 0;
    CReceiverBuffer* m_recv_buffer;

    std::deque<PtcpSegment> m_send_list;
    uint32_t m_snd_buf_len = 131072;
    uint32_t m_snd_nxt = 0;
    uint32_t m_snd_wnd = 1;
    uint32_t m_last_send;
    uint32_t m_snd_una = 0;
    uint8_t m_snd_wnd_scale = 0;
    CUdpSendBuffer* m_send_buffer;
    std::deque<PtcpSegment> m_retrans_list;
    // Ranges [seq, seq + len - 1] whose whole segments the next tick resends.
    std::vector<PtcpRange> m_marked;
    // Retransmission-list entries looked at by hole marking and the tick (tests read it).
    uint64_t m_scan_steps = 0;

    uint32_t m_mss = 244;
    uint32_t m_mtu = 1480;
    uint32_t m_rto_start = 0;
    uint32_t m_ts_recent = 0;
    uint32_t m_last_ack_sent = 0;
    uint32_t m_rx_rttvar = 0;
    uint32_t m_rx_srtt = 0;
    uint32_t m_rx_rto = 1000;
    uint32_t m_ssthresh = 65535;
    uint32_t m_cwnd = 488;
    uint8_t m_dup_acks = 0;
    uint32_t m_recover = 0;
    uint32_t m_ts_ack = 0;
    bool m_use_nagle = true;
    uint32_t m_ack_delay = 80;
    // The due time last told to whoever drives the clock (valid when set).
    uint32_t m_due_told = 0;
    bool m_due_told_set = false;
    bool m_wnd_scale_enabled = true;

    uint8_t m_header[kPtcpHeaderSize];
    uint8_t m_hole_ext[kPtcpHoleExtMax];
    Infra::CMutex m_lock;
    uint64_t m_stat_start = 0;
    PtcpStat m_stat;

    uint32_t m_bw = 0;
    uint32_t m_bw_sample = 0;
    uint32_t m_bw_time = 0;
    uint32_t m_bw_seq = 0;
};

}  // namespace Tou
}  // namespace Vornex
