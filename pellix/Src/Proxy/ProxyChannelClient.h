// CProxyChannelClient: the client side of one tunnel. It opens the main
// channel over the winning link, makes one session per accepted local socket
// (with a nolt sub channel per session when the device supports it), reads
// the channels and dispatches every tunnel message, runs the per-tick and
// once-a-second upkeep, and hosts the relay-to-P2P link switch.
//
// Files: ProxyChannelClient.cpp (construction, destruction, traversal
// reports), ProxyChannelClientSessions.cpp (sessions and their upkeep),
// ProxyChannelClientRead.cpp (reads and dispatch), ProxyChannelClientUpkeep.cpp
// (heartbeat and check), ProxyChannelClientSwitch.cpp (the link switch).
//
// Threads: the login's driver thread runs construction, heartbeat, check,
// createTcpSession, the switch and destruction; the channels' own threads
// run mainChannelRead (and so onTouPacket); the NAT prober's thread runs
// onNatInfo.
//
// Locks, beyond the base's order: a channel's read guard is taken before
// everything else of a read pass; the delivery lock (around every
// CProxySession::onData / flushPending) comes after the main-channel read
// lock, and the session-map lock is never taken while it is held.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Client/P2PTraversalInfoHandler.h"
#include "Infra3/Mutex.h"
#include "Memory/Packet.h"
#include "Memory/SharedPtr.h"
#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/LinkThroughParam.h"
#include "Proxy/ProxyChannel.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace Tou {

class CProxyClientConfig;
class CLinkThroughClient;

// States of the relay-to-P2P link switch (kept by CProxyChannel).
enum SwitchState {
    switchStateInit = 0,
    switchStateLinkReady = 1,
    switchStateIceCheck = 2,
    switchStateChannelReady = 3,
    switchStatePause = 4,
    switchStatePauseAck = 5,
    switchStateResume = 6,
    switchStateResumeAckTimeout = 7,
    switchStateRelayResumed = 8,
    switchStateP2PResumed = 9,
};

class CProxyChannelClient : public CProxyChannel {
public:
    static constexpr uint64_t kDelayDisconnectMs = 180000;
    static constexpr int kSubChannelReadBudget = 65536;
    // A local connection the device answers "SINV" this many times in a row
    // is closed instead of being offered again.
    static constexpr uint32_t kMaxSinvAnswers = 8;
    static constexpr uint32_t kKeepAliveEvery = 5;
    // Switch time-outs.
    static constexpr uint64_t kIceCheckTimeoutMs = 100000;
    static constexpr uint64_t kSwitchAnswerTimeoutMs = 2000;

    // linkKind is the LinkThroughType of the winning link; the callbacks are
    // the proxy client's traversal reports. Without a main channel the
    // tunnel is Disconnect (reason 11) from the start. tickWake: see
    // CProxyChannel::wakeTick.
    CProxyChannelClient(const LinkThroughResult& result, int linkKind, const P2PServerInfo& server,
                        const Memory::SharedPtr<CProxyClientConfig>& config,
                        const TraversalCallback& traversalCallback, const TraversalExCallback& traversalExCallback,
                        const TickWake& tickWake = TickWake());
    ~CProxyChannelClient() override;

    // Writes on the switch channel (the base writes on the main channel).
    bool sendKeepAlive() override;
    bool sendResume(uint32_t value) override;

    // One session for an accepted local socket; false when the socket is
    // empty or its nolt sub channel cannot be made (the socket is closed).
    bool createTcpSession(const Memory::SharedPtr<DAZEzaruz::Socket>& sock, int priority, const std::string& remoteIp,
                          uint16_t remotePort);
    // Per driver tick (every 10 ms while tickDueMs says so).
    void heartbeat();
    // On the driver thread, with the link clock's now: when heartbeat next
    // has work (now or earlier: at the next pass, the 10 ms pace). Later
    // only while the tunnel is connected and settled: no switch step, no
    // channel or session still connecting or ended and not yet removed, no
    // bytes queued for a local socket, no stalled read or refused queue, no
    // request or "DISC" the channel refused; then it is the earliest end of
    // a session's 180 s, or never (max).
    // What other threads change is followed by wakeTick.
    uint64_t tickDueMs(uint64_t now);
    // Once a second; false when the tunnel is down and none of its sessions
    // still hands its local end what its queue or its sub channel holds, or,
    // for a stream the device did not end, what its local socket holds (a
    // session that still holds bytes at drainLimitMs is reset and holds
    // nothing more; no one waits behind a drain, so its pace is free).
    bool check(uint64_t now);
    // Readable callback of the main, switch and sub channels.
    void mainChannelRead(uint64_t now, uint32_t channelId);
    // Dispatch of one received tunnel message; consumed false leaves session
    // data in its channel.
    void onTouPacket(const Memory::CPacket& packet, bool& consumed, bool fromSwitchChannel);

    void setLinkStartTime(uint64_t ms) { m_linkStartTime = ms; }
    std::string getDeviceId() const { return m_deviceId; }
    void setSharedTunnel(bool shared) { m_sharedTunnel = shared; }
    bool isSharedTunnel() const { return m_sharedTunnel; }
    void updateTraversalInfo(const LinkThroughResult& result, int linkKind);

    // The link switch (ProxyChannelClientSwitch.cpp).
    bool replaceLink(const Memory::SharedPtr<CLinkThroughClient>& link);
    void notifyFirstP2PFinish();
    void onNatInfo();
    void iceCheck();
    void queryLinkState(uint64_t now);
    void procLinkSwitch(uint64_t now);
    bool procLinkSwitchException(uint64_t now, int state);
    void switchChannel();
    void resumeRelay();
    void reportSecondTryResult(int errorCode);
    bool needIceCheck();
    // check's step: the NAT-information request and the start of the
    // second P2P try.
    void switchCheck(uint64_t now);
    // updateChannelState's step for a switch channel whose state is 4.
    void dropBrokenSwitchChannel(uint64_t now);

    // For tests: the switch channel and the current switch tries.
    P2PChannelPtr getSwitchChannel() const { return m_switchChannel; }
    uint32_t getSwitchTries() const { return m_switchTries; }
    // What the last Resume on the switch channel came to: the channel's
    // send result, or kSwitchSendNoChannel (no connected switch channel, or
    // no Resume tried yet).
    static constexpr int kSwitchSendNoChannel = INT_MIN;
    int lastResumeSend() const { return m_lastResumeSend.load(); }

protected:
    // Reads: one pass of one channel, and the loops of the main/switch and
    // sub channels.
    void readPass(uint32_t channelId);
    void readChannel(bool fromSwitchChannel);
    void subChannelRead(uint32_t channelId);
    // Whether that sub channel still holds a message to read.
    bool subChannelHolds(uint32_t channelId);
    // What a read of it would answer, taking nothing: a message's size, 0
    // its end of stream (the device closed it), below 0 nothing now (or no
    // such channel).
    int subChannelPeek(uint32_t channelId);
    // Its end (disconnected, or its end of stream read) was just seen: when
    // the tunnel is still up, the device closed it on its own, and its end
    // of stream is the stream's end. One closed as the tunnel ends (after
    // its Fin, its silence, the main channel lost) was cut, unless the
    // device's "DISC" for the session said otherwise. The state is read
    // after the end was seen, and once up is never down again.
    void noteSubChannelEnd(uint32_t channelId);
    bool subChannelEndedWhileUp(uint32_t channelId);
    // The session of a sub channel that ended ends once its queue is
    // written: with its stream ended whole when the device closed the
    // channel (its end of stream read, and seen while the tunnel was up or
    // after the device's "DISC" for the session), else cut. False, and
    // nothing done, while the channel still holds a message for it. The
    // tick's rule, and the drain's before it lets such a session go.
    bool endWithSubChannel(uint32_t channelId, CProxySession& session);
    // Whether the session's own sub channel does (false without one).
    bool subChannelHoldsFor(uint32_t sessionId);
    // Whether it has one not yet ended.
    bool subChannelOpenFor(uint32_t sessionId);
    P2PChannelPtr subChannelOf(uint32_t sessionId);
    // Writes what every session queued for its local socket, as far as the
    // socket takes it.
    void flushPendingSessions();
    // A read stopped on session data that the session could not take.
    void markStalled(uint32_t channelId, uint32_t sessionId);
    // The stall mend: reads again the channels whose blocking session has
    // room in its queue again. Once the tunnel ended, a main or switch
    // channel is read no more: the session its read stopped on only writes
    // its queue (its stream did not end, so it is reset when it goes).
    void readStalledChannels(uint64_t now);
    // The tunnel's end (driver thread, each tick and check until done): a
    // main or switch channel whose transport had ended when the tunnel ended
    // is read once more for what it received before, every session's data
    // taken whatever its queue's bounds (at most channelHeldBytes); then it
    // is read no more. One still connected (the port unmapped, the login's
    // end) is not: the network would go on feeding it.
    void handOverEndedMainChannels();
    // One such pass; false when another reader is inside (the next tick).
    bool handOverChannel(bool fromSwitchChannel);
    // The most one channel holds received for the tunnel's sessions: a nolt
    // sub or main channel its receive buffer (option 23), a PTCP or TCP-relay
    // channel its receive buffer (option 7) and one whole message more
    // (PTCP's store, the relay's stream cut short at a frame).
    uint64_t channelHeldBytes();
    // The read pass found these sessions' sockets writable: their queues go
    // out, and the channel reads they held up go on.
    void onSessionsWritable(const std::vector<ProxySessionPtr>& sessions);
    // The pace rule, where one reader holds others back: closes a session
    // on the shared main channel whose refused message holds the channel
    // while another session awaits data on it, once its reader's time ran
    // out (CProxySession::paidUntil); and, when the tunnel's queues refused
    // a message, the session whose reader is furthest behind. A session on
    // a sub channel of its own, or one no other waits for, is never closed
    // for its pace.
    void closeStalledSessions(uint64_t now);
    // Link ms of the last closeStalledSessions (0: none yet): the span since
    // which the main channel was held, if it was.
    uint64_t m_lastHoldLook = 0;
    // Whether another session than `held` awaits data on the main channel
    // (sessions with a sub channel of their own: only their answer to
    // connect). The session lock held.
    bool othersWaitBehindLocked(const CProxySession& held, const std::vector<uint32_t>& fed);
    // The sessions with a sub channel of their own.
    std::vector<uint32_t> sessionsWithSubChannel();
    // Ends a session whose reader stalled (reset, "DISC"): under the session
    // lock, so no pool pass reads its socket meanwhile, then the delivery
    // lock. closeStalledLocked: the caller holds the session lock already.
    void closeStalled(CProxySession& session, const std::string& reason);
    void closeStalledLocked(CProxySession& session, const std::string& reason);
    // Per-channel read guard: false (and "read again" marked) when another
    // thread is reading the channel; leave answers false when it must read
    // once more.
    bool enterRead(uint32_t channelId);
    bool leaveRead(uint32_t channelId);
    void onPauseAck(const Memory::CPacket& packet);
    void onResumeAck(bool fromSwitchChannel);

    bool sendDataInSwitchChannel(Memory::CPacket packet);
    // The switch channel's send result, or kSwitchSendNoChannel.
    int sendOnSwitchChannel(Memory::CPacket packet);
    bool openSession(const Memory::SharedPtr<DAZEzaruz::Socket>& sock, int priority, const std::string& remoteIp,
                     uint16_t remotePort, uint32_t sinvAnswers);
    uint32_t newSessionId(int fd);
    // Stops the receive side of a session's sub channel and drops it: once
    // stopped no channel thread holds it, so the last reference goes here
    // and never inside the channel's own readable callback.
    void dropSubChannel(uint32_t sessionId);
    void sendUnsentSyns();
    // The "DISC" of each removed session whose own was not taken, in order,
    // until the channel refuses one; the rest wait for the next tick.
    void sendUnsentDiscs();
    void sessionCheck(uint64_t now);
    // check's step once the tunnel has ended: whether a session still holds
    // bytes for its local end; those holding some at the drain's bound are
    // reset.
    bool drainEnded(uint64_t now);
    // The bound of a drain (link ms from the tunnel's end): what one session
    // can hold once its tunnel ended, taken at the stall rule's slowest pace.
    // 640 s with the default limits (1 MiB queue, 64 KiB message, the nolt
    // receive buffer's 6,100,724 bytes, 1 MiB socket send buffer: 128 steps
    // of 5 s). A session still holding bytes then is reset.
    uint64_t drainLimitMs();
    // A live session whose queue or sub channel holds bytes for its local
    // end, or one whose stream did not end whose local socket holds bytes
    // the local end has not acknowledged (its reset would drop them).
    bool holdsForLocalEnd(CProxySession& session);
    // drainEnded's step for the sessions on the main channel that hold
    // nothing more: each ends now, as the tunnel's going ends it, not with
    // the tunnel's last draining session.
    void endHandedOver(const std::vector<ProxySessionPtr>& sessions);
    // The destructor's step: a session whose sub channel still holds bytes
    // has its local connection reset (a queue does so by itself).
    void resetSessionsOwedSubChannelData();
    // The sessions as they are now (taken under the session lock).
    std::vector<ProxySessionPtr> sessionsInView();
    void closeDisconnectedSessions();
    // A session whose stream was cut while the tunnel is up (its sub channel
    // broke, or the device closed it only as the tunnel ended) stays in
    // DisConnect while its local socket holds bytes the local end has not
    // acknowledged (its reset would drop them), unless its reader took
    // nothing for CProxySession::kStallLimitMs since the cut: the drain's
    // wait. Under the session lock (driver thread).
    bool handsOverBeforeReset(CProxySession& session, uint64_t now);
    void updateChannelState(uint64_t now);
    void reportTraversalInfo();
    void reportOperation(int errCode, const std::string& errInfo, bool withStartTime, int linkType);
    bool subChannelModeOf(const LinkThroughResult& result) const;
    std::string reportDid() const;

    // Switch fields.
    uint64_t m_pauseTime = 0;
    uint32_t m_pauseAckValue = 0;
    uint64_t m_relayResumeTime = 0;
    uint64_t m_iceCheckStartTime = 0;
    bool m_relaySwitchSupported = false;
    bool m_tcpRelaySwitchSupported = false;
    uint32_t m_switchTries = 0;
    std::atomic<int> m_lastResumeSend{kSwitchSendNoChannel};
    Memory::SharedPtr<CProxyClientConfig> m_config;
    CP2PTraversalInfoHandler m_traversalInfo;
    bool m_natInfoRequested = false;
    Infra::CMutex m_natInfoLock;
    bool m_natInfoArrived = false;
    bool m_firstP2PFinished = false;
    P2PServerInfo m_server;
    int m_portOption = 0;
    std::string m_deviceKey;
    Memory::SharedPtr<CLinkThroughClient> m_secondTryLink;
    P2PChannelPtr m_switchChannel;
    uint64_t m_linkStartTime = 0;
    std::string m_deviceId;
    uint16_t m_localPort = 0;
    std::string m_devUser;
    std::string m_devPassword;
    std::string m_randSalt;
    std::string m_peerVersion;
    LinkThroughResult m_currentResult;
    LinkThroughResult m_switchResult;
    bool m_option19AtConstruction = true;
    bool m_sharedTunnel = false;

    // Per-channel read guards: 1 reading, 2 reading and asked to read again.
    Infra::CMutex m_readGuardLock;
    std::map<uint32_t, int> m_readGuards;
    // Channels whose read stopped on a session's refusal: channel id to the
    // session id.
    Infra::CMutex m_stalledLock;
    std::map<uint32_t, uint32_t> m_stalled;
    // Serialises the sessions' incoming side across the channels' threads.
    Infra::CMutex m_deliverLock;
    // "SINV" answers in a row per live session id (under the session lock).
    std::map<uint32_t, uint32_t> m_sinvAnswers;
    // Session requests a full channel refused, sent again on the next ticks
    // while their session waits (under the session lock).
    struct UnsentSyn {
        std::string host;
        uint16_t port;
        int priority;
        bool withHandshake;
        uint8_t handshake[8];
    };
    std::map<uint32_t, UnsentSyn> m_unsentSyns;
    // The "DISC" owed to the device for sessions already removed, in the
    // order they ended: sent on the next ticks while a full channel refuses
    // it, until it is taken or the tunnel ends (under the session lock). A
    // session's data went into the channel before it ended, so its "DISC"
    // follows that data.
    std::vector<uint32_t> m_unsentDiscs;
    uint32_t m_refusedDiscLogged = 0;  // the last id whose refusal was logged (driver thread)
    // Since the tunnel ended: its end was reported, and the link time from
    // which a session holding bytes counts its stall (driver thread).
    bool m_endReported = false;
    bool m_draining = false;
    // The tunnel's end was looked at for ended main or switch channels, and
    // which still owe their sessions what they received (driver thread).
    bool m_handOverLooked = false;
    bool m_handOverMain = false;
    bool m_handOverSwitch = false;
    // Sessions waiting in DisConnect for their socket: id to the link ms
    // they were first found so (driver thread, under the session lock).
    std::map<uint32_t, uint64_t> m_cutShort;
    uint64_t m_drainStart = 0;
    uint64_t m_drainLimitMs = 0;
};

typedef Memory::SharedPtr<CProxyChannelClient> ProxyChannelClientPtr;

}  // namespace Tou
}  // namespace Vornex
