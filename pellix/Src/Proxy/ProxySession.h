// CProxySession: one local TCP connection carried over a tunnel. readTcp
// (pool thread) reads the local socket into touTypeData messages; onData
// (the channel's readable thread) writes incoming payloads to the socket and
// follows the device's acknowledgements. What the socket cannot take yet
// waits in the session's queue, bounded by the tunnel's SessionQueueBudget,
// so a slow local reader never holds up the channel the sessions share. The
// session reaches the channels only through the callbacks its tunnel
// gives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Infra3/Mutex.h"
#include "Memory/Packet.h"
#include "Memory/SharedPtr.h"
#include "Net/Socket.h"
#include "PTCP/ChannelTypes.h"
#include "Proxy/SessionQueueBudget.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace Tou {

enum SessionState {
    sessionInit = 0,
    sessionConn = 1,
    sessionConnRepeatId = 2,
    sessionConnFail = 3,
    sessionConnTimeout = 4,
    sessionConnSuccess = 6,
    sessionDisconnect = 7,
    sessionDelayDisconnect = 8,
};

// The state's text, "unkown state" when it has none.
std::string sessionStateName(int state);

struct SessionCallbacks {
    Utils::TDelegate<int(Memory::CPacket&)> send;
    Utils::TDelegate<uint32_t(uint32_t)> freeSpace;
    Utils::TDelegate<int(uint32_t, Memory::CPacket*, int, int*)> write;
    Utils::TDelegate<uint32_t()> mss;
    Utils::TDelegate<bool(uint32_t)> ready;
    Utils::TDelegate<int(uint32_t, const ChannelHandshakeInfo&)> handshake;
    // The tunnel's read pass has work: the session became able to read, or
    // bytes now wait for its local socket.
    Utils::TDelegate<void()> readerWake;
    // The channel of that id never connected and has not ended (it still
    // connects, or failed to): nothing came on it, nothing can come.
    Utils::TDelegate<bool(uint32_t)> neverConnected;
};

class CProxySession {
public:
    static constexpr int kReadBufferSize = 0x20000;
    static constexpr int kSocketBufferSize = 0x80000;
    static constexpr uint64_t kConnectTimeoutMs = 10000;
    // The pace a local reader keeps: kProgressBytes taken every
    // kStallLimitMs (link clock). What it takes (bytes that left its
    // socket's queue) earns it time at that rate, every byte counted, banked
    // at most kStallCreditMs ahead; a queue that begins gives it
    // kStallLimitMs at least. Its tunnel resets it for its pace only while
    // it holds another session back and its time ran out (paidUntil).
    static constexpr uint64_t kStallLimitMs = 5000;
    static constexpr uint32_t kProgressBytes = 65536;
    static constexpr uint64_t kStallCreditMs = 20000;
    // The keep-alive of a local socket whose sending side ended (seconds):
    // the first probe after this much silence, then one each interval, and
    // the connection counts as gone after this many unanswered.
    static constexpr int kHalfClosedProbeIdleS = 10;
    static constexpr int kHalfClosedProbeIntervalS = 5;
    static constexpr int kHalfClosedProbeCount = 3;
    // Queued messages one gathered write to the local socket takes at most.
    static constexpr int kGatherPieces = 64;
    // A data message's payload at most: what the 16-bit length field says.
    static constexpr uint32_t kMaxPayload = 0xFFFF;

    CProxySession(uint32_t sessionId, const SessionCallbacks& callbacks, const std::string& peerHost,
                  uint16_t peerPort, int mtu);
    ~CProxySession();
    CProxySession(const CProxySession&) = delete;
    CProxySession& operator=(const CProxySession&) = delete;

    void setSock(const Memory::SharedPtr<DAZEzaruz::Socket>& sock);
    int getState();
    void setState(int state);
    uint32_t getSessionId() const { return m_sessionId; }
    uint32_t getChannelId() const { return m_channelId; }
    void setChannelId(uint32_t id) { m_channelId = id; }
    void setDeviceId(const std::string& id) { m_deviceId = id; }
    const std::string& getDeviceId() const { return m_deviceId; }
    void setP2pId(const std::string& id) { m_p2pid = id; }
    void setPriority(int priority) { m_priority = priority; }
    int getPriority() const { return m_priority; }
    void setDelayRecycle(bool on) { m_delayRecycle = on; }
    uint64_t getDelayDisconnectTime() const { return m_delayDisconnectTime; }
    Memory::SharedPtr<DAZEzaruz::Socket> getSocket() const { return m_socket; }
    const std::string& getPeerHost() const { return m_peerHost; }
    uint16_t getPeerPort() const { return m_peerPort; }
    // Any thread may ask; only the incoming path changes them.
    bool hasNoPending() const { return !m_hasPending.load(); }
    // Payload bytes waiting for the local socket.
    uint32_t queuedBytes() const { return m_queuedBytes.load(); }
    // A data message was refused because the queue is full (the tunnel's
    // or its own bound), and none was taken since.
    bool queueRefused() const { return m_queueRefused.load(); }
    // The device said "DISC" while bytes were queued: they are written
    // first, then the session ends (DisConnect).
    bool endsWhenWritten() const { return m_endWhenWritten.load(); }
    // When the local socket last took bytes from the session, the reader
    // was last seen taking bytes, or the queue began (link ms).
    uint64_t lastProgress() const { return m_lastProgress.load(); }
    // Until when what the reader took pays for its pace (link ms).
    uint64_t paidUntil() const { return m_paidUntil.load(); }
    // Bytes the local reader took from its socket so far (counted at the
    // last look, noteSocketTaken).
    uint64_t takenByReader() const { return m_takenCounted.load(); }
    // Since when a data message it refused holds its channel (link ms; 0:
    // none is refused).
    uint64_t refusedSince() const { return m_stuckSince.load(); }
    // The session may still get data from the device and waits for it: it
    // connects, got nothing yet, or sent since it last got data (a request
    // whose answer has not begun), or got data at or after `since` (a
    // transfer under way then). False once the device ended its stream.
    bool awaitsData(uint64_t since) const;
    // Orders sessions whose lastProgress is the same millisecond: a larger
    // value came later.
    uint64_t progressOrder() const { return m_progressOrder.load(); }
    // Whether the message last refused would be taken now.
    bool mayTakeMore() const;
    // The last read stopped for want of room in the channel, or messages
    // the channel refused wait: no read makes progress until it has room.
    // The read pass's thread only.
    bool waitsForRoom() const { return m_blockStart != 0 || !m_unsent.empty(); }
    // The tunnel's budget for the queue (else the session keeps its own,
    // with the default limits).
    void setQueueBudget(const std::shared_ptr<SessionQueueBudget>& budget);
    void setSendDiscOnClose(bool on);
    // Its owner sends the session's "DISC" from now on (the destructor no
    // longer does): true when one is owed, that is the session was to say it
    // and no "DISC" of its was taken by the channel yet.
    bool handDiscOver();
    bool isChannelReady();
    // Its channel never connected (the neverConnected callback; false
    // without one).
    bool channelNeverConnected();

    // True when the channel took the message.
    bool sendControl(int codeIndex);
    // Local socket to tunnel. channelFull is set when the first iteration
    // found less than half a payload of room. False when the session ended.
    // The local application's end of its sending side (shutdown(SHUT_WR):
    // "send it all, then read" clients) ends only the reading: the session
    // goes on writing what the device sends; once read to its end, a call
    // only sends what the channel refused before and looks whether the
    // local connection is gone whole (reset, or broken: then the session
    // ends, its "DISC" goes to the device).
    bool readTcp(bool& channelFull);
    // The local application ended its sending side: its socket is read no
    // more (it stays readable at its end), only watched for its hang-up.
    bool localReadEnded() const { return m_readEnded.load(); }
    // Tunnel to local socket; taken is false when the message must stay in
    // the channel (the queue is full). Data is queued and written by the
    // next flushPending (the read pass's end), kGatherPieces messages at
    // most in one gathered write. pastBounds: taken whatever the queue's
    // bounds (what an ended channel still held at its end: bounded by that
    // channel's receive buffer).
    void onData(const Memory::CPacket& message, bool& taken, bool pastBounds = false);
    // The queue to the socket, as far as it takes it; the payload bytes
    // still queued (0: none).
    uint32_t flushPending();
    // Ends the session at once for its tunnel (a stalled local reader): the
    // reason is logged, the queue dropped, the local connection reset when
    // it closes, the state DisConnect (so "DISC" goes to the device).
    void closeStalled(const std::string& reason);
    // Bytes owed to the local application will never reach it (its tunnel
    // goes while its sub channel still holds some): the local connection is
    // reset when it closes, not ended as if the stream were whole. Dropping
    // a queue that still holds bytes does the same by itself.
    void resetOnClose(const char* why);
    // The session ended for good (DisConnect, Conn Timeout): it never writes
    // to its local socket again.
    bool writesNoMore() { return isDead(); }
    // Its own sub channel ended (read 0 bytes or disconnected) and gave all
    // it held: the session ends once what it queued for the local socket is
    // written (at once when nothing is queued), and is no longer read.
    // deviceClosed: the channel's end was the device's own close (its end
    // of stream read), so the stream ended whole; else (a time-out, a
    // failure) it was cut. The incoming side's caller (the tunnel's deliver
    // lock).
    void endOnceWritten(bool deviceClosed);
    // The stream ended: the device ended it (its "DISC" on the channel that
    // carries the session's data, or its own close of the session's sub
    // channel) or the local application ended the connection (or it broke).
    // A session whose stream did not end resets its local connection when it
    // goes (SO_LINGER 0), whatever ends it: its tunnel's end, its release, a
    // time-out; one that ended closes it with a FIN once its queue is written.
    bool streamEnded() const { return m_deviceEnded.load() || m_localEnded.load(); }
    // The device said "DISC" for this session on the main channel while it
    // has a sub channel of its own: the device ended the stream, whose last
    // bytes may still come on the sub channel before its end.
    bool discHeard() const { return m_discHeard.load(); }
    // The local socket goes on in another session (opened again under a
    // fresh id after "SINV"): this one leaves it as it is when it goes.
    void handSocketOn() { m_socketHandedOn.store(true); }
    // Its local connection was set to be reset when it closes.
    bool resetsOnClose() const { return m_resetSet.load(); }
    // Bytes its local socket holds that the local end has not acknowledged
    // yet (sent or not): a reset would drop them. 0 without a socket.
    uint32_t unackedInSocket() const;
    // What the local end took from the socket since the last look (what
    // was written into it less what it still holds, sent or not) earns the
    // reader time (paidUntil). The incoming side's caller (the tunnel's
    // deliver lock).
    void noteSocketTaken();
    // One non-waiting send from offset; 0, or -1 (then DisConnect).
    int sendNode(const Memory::CPacket& message, uint32_t& offset);
    // The tunnel's check, each tick: a half-closed session whose local end
    // closed whole ends; an ended one says "DISC"; a connect times out.
    void heartbeat();
    // The device's answer cannot be read for this long (the shared channel
    // it comes on was held by another session's full queue): the connect
    // time-out does not count it.
    void deferConnectTimeout(uint64_t ms);

private:
    bool isDead();
    // Answers (CONN, SINV) are ignored once the session has ended.
    bool hasEnded();
    // Behind what is queued; the batch's write (flushPending) watches the
    // socket for room if it takes only part.
    void queueMessage(const Memory::CPacket& message, uint32_t offset, uint32_t payload);
    // The socket left part of a batch: the queue's time starts (the stall
    // rule's grace, what the reader took so far).
    void noteQueueBegins();
    // A payload of that size fits the queue's bounds (the session's and the
    // tunnel's).
    bool fitsQueue(uint32_t payload) const;
    // Drops the queue's front messages that have nothing left to write.
    void skipWrittenFront();
    void dropQueue();
    // A data message is taken: the refusal (if any) has ended.
    void noteUnstuck();
    // The socket took bytes of the queue.
    void noteProgress(uint32_t written);
    // The reader took `taken` bytes more: time at the pace's rate.
    void creditTaken(uint64_t taken);
    // SO_LINGER 0: the close resets the local connection.
    void resetLocalEnd();
    // The read side reached its end: from now on only the hang-up counts.
    void noteReadEnd();
    // After the read side's end: the local connection was reset or broke
    // (its socket reports a hang-up or an error).
    bool localConnectionGone();
    // Half-closed before, its local application (on this host) closed the
    // connection whole since: the session ends as for a local close.
    bool closedWholeAfterHalf();
    // The local application closed the connection, or it broke: the
    // session ends and says "DISC".
    void endForLocalClose();
    void markProgress();
    bool getSendDiscOnClose();
    void wakeReader();
    // One gathered, non-waiting write of the queue's front messages: the
    // bytes taken, or -1 (then DisConnect).
    int writeQueued();
    void report(int errCode, const std::string& detail, int status = 7);
    void onAck(const Memory::CPacket& message);
    // Takes account of a blocked time that just ended.
    void endBlock(uint64_t now, uint32_t freeSpace);
    // The bytes one iteration may read for the budget and the number of
    // messages they make.
    int plan(uint32_t budget, int& messages) const;
    bool cutMessages(int bytes, std::vector<Memory::CPacket>& out);

    uint32_t m_sessionId;
    uint32_t m_channelId = 0;
    Memory::SharedPtr<DAZEzaruz::Socket> m_socket;
    // When the connect time-out counts from (link ms); moved on while the
    // shared channel that brings the answer is held (deferConnectTimeout).
    std::atomic<uint64_t> m_createTime;
    // Read by every driver tick for each session, kept or ended: no lock.
    std::atomic<int> m_state{sessionInit};
    SessionCallbacks m_callbacks;
    std::vector<char> m_readBuffer;
    std::string m_peerHost;
    uint16_t m_peerPort;
    int m_payloadSize;
    std::shared_ptr<SessionQueueBudget> m_budget;
    // Incoming data messages not yet written whole; the front one from
    // m_frontOffset (0: from its payload's start).
    std::deque<Memory::CPacket> m_queue;
    uint32_t m_frontOffset = 0;
    // Messages queued since the last write to the socket, from an empty
    // queue (0: none, or the queue holds what the socket did not take).
    int m_batched = 0;
    std::atomic<uint32_t> m_queuedBytes{0};
    std::atomic<bool> m_hasPending{false};
    std::atomic<bool> m_queueRefused{false};
    std::atomic<uint32_t> m_refusedPayload{0};
    std::atomic<bool> m_endWhenWritten{false};
    // The device said "DISC" on the channel that carries the session's data:
    // later data is discarded (incoming side only).
    bool m_discReceived = false;
    bool m_lateDataLogged = false;
    // What ended the stream (see streamEnded); the socket went on elsewhere.
    std::atomic<bool> m_deviceEnded{false};
    std::atomic<bool> m_localEnded{false};
    std::atomic<bool> m_readEnded{false};  // the local sending side ended
    std::atomic<bool> m_readAllSent{false};  // and all it sent went to the channel
    std::atomic<bool> m_discHeard{false};
    std::atomic<bool> m_socketHandedOn{false};
    std::atomic<bool> m_resetSet{false};
    // Payload bytes written into the local socket, and what the reader had
    // taken at noteSocketTaken's last look.
    uint64_t m_written = 0;
    std::atomic<uint64_t> m_takenCounted{0};
    uint64_t m_creditRest = 0;  // bytes x ms not yet a whole ms of credit
    std::atomic<uint64_t> m_paidUntil{0};
    std::atomic<uint64_t> m_lastProgress{0};
    std::atomic<uint64_t> m_progressOrder{0};
    std::atomic<uint64_t> m_lastDataMs{0};  // when data for it was last taken
    std::atomic<bool> m_gotData{false};
    std::atomic<bool> m_sentSinceData{false};
    uint64_t m_blockStart = 0;
    uint64_t m_lastReadTime = 0;
    std::atomic<uint64_t> m_stuckSince{0};
    uint64_t m_lastBlockReport = 0;
    uint32_t m_blockedMs = 0;
    std::string m_deviceId;
    std::string m_p2pid;
    std::vector<Memory::CPacket> m_unsent;
    Infra::CMutex m_discLock;
    bool m_sendDiscOnClose = true;
    bool m_discTaken = false;  // a "DISC" of this session went into the channel
    int m_priority = 0;
    bool m_delayRecycle = false;
    uint64_t m_delayDisconnectTime = 0;
};

typedef Memory::SharedPtr<CProxySession> ProxySessionPtr;

}  // namespace Tou
}  // namespace Vornex
