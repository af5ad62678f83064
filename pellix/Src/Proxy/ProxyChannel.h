// CProxyChannel: one tunnel to one device. It owns the main P2P channel, the
// per-session nolt sub channels and the session table, keeps the tunnel
// state, writes the channel messages, gives the sessions the callbacks
// through which they reach the channels, and reads the sessions' local
// sockets on the channel worker pool.
//
// Locks: the session-map lock (held for a whole read pass) comes before the
// state lock and the read locks of the main channel and of the sub-channel
// map; no two channel locks are held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Infra3/Mutex.h"
#include "Infra3/ReadWriteMutex.h"
#include "Memory/Packet.h"
#include "PTCP/P2pChannelMng.h"
#include "P2PSDK/ReportStat.h"
#include "Proxy/ProxySession.h"
#include "Proxy/ProxyThreadPool.h"
#include "platform/ready_set.h"

namespace Vornex {
namespace Tou {

enum ProxyChannelState {
    proxyChannelStateInit = 0,
    proxyChannelStateDisconnect = 1,
    proxyChannelStateConnSuccess = 2,
};

enum ProxyChannelReason {
    proxyReasonPtcpDisconnect = 1,
    proxyReasonPtcpConnSuccess = 2,
    proxyReasonPtcpConnTimeout = 3,
    proxyReasonPtcpRemoteClose = 4,
    proxyReasonPauseAckTimeout = 5,
    proxyReasonResumeAckTimeout = 6,
    proxyReasonSwitchFail = 7,
    proxyReasonReadEmptyPacket = 8,
    proxyReasonChannelConnectTimeout = 9,
    proxyReasonChannelHeartbeatTimeout = 10,
    proxyReasonChannelException = 11,
};

class CProxyChannel {
public:
    static constexpr int kWritableReserve = 256;

    // Registers the read task with the worker pool.
    // After a read pass, outside its locks, on the pool's thread: sessions
    // whose local socket can take their queued bytes. Given at construction
    // and called without a virtual call: the pass runs from this constructor
    // on until the derived destructor has taken the tunnel off the pool, while
    // the object's dynamic type is still being built or taken down.
    using SessionsWritable = std::function<void(const std::vector<ProxySessionPtr>&)>;
    // Told, from any thread, when something happened that may give the
    // owner's tick work (see wakeTick); empty: nobody.
    using TickWake = std::function<void()>;
    explicit CProxyChannel(SessionsWritable sessionsWritable = SessionsWritable(), TickWake tickWake = TickWake());
    // Leaves the pool, tells the sessions not to send "DISC", drops the sub
    // channels, sends touTypeFin and drops the main channel.
    virtual ~CProxyChannel();
    CProxyChannel(const CProxyChannel&) = delete;
    CProxyChannel& operator=(const CProxyChannel&) = delete;

    virtual bool sendKeepAlive();
    virtual bool sendResume(uint32_t value);

    // Message checks of every reader.
    static bool isSessionData(const Memory::CPacket& packet);
    static bool checkTouPacket(const Memory::CPacket& packet);

    int getState();
    void setState(int state);
    int getReason() const { return m_reason.load(); }
    void setReason(int reason) { m_reason.store(reason); }
    // The tunnel ends with this reason: whoever sees the state Disconnect
    // sees the reason with it.
    void disconnectWithReason(int reason);
    int getSwitchState();
    void setSwitchState(int state);
    void setP2pId(const std::string& id) { m_p2pid = id; }
    const std::string& getP2pId() const { return m_p2pid; }
    void setRemotePort(uint16_t port) { m_remotePort = port; }
    uint16_t getRemotePort() const { return m_remotePort; }
    int getLinkType() const { return m_linkType; }
    void setLinkType(int type) { m_linkType = type; }
    static const char* reasonText(int reason);

    // Tunnel state from the main channel's state; Disconnect is final.
    void transferState();
    void getLinkInfo(ChannelLinkDesc& out);
    void getStat(CReportStat& out);

    bool sendPause();
    // False, nothing sent, when host is not a dotted IPv4 address.
    bool sendSyn(uint32_t sessionId, const char* host, uint16_t remotePort, int priority, const uint8_t* handshake);
    bool sendAck(uint32_t sessionId, int codeIndex);
    bool sendFin();
    bool sendResumeSuccess();
    // On the main channel: bytes taken, 0 without a main channel.
    int sendData(Memory::CPacket& packet);

    ProxySessionPtr createSession(uint32_t sessionId, int mtu, const std::string& peerHost, uint16_t peerPort);
    // The bounds of what the sessions keep for their local sockets: each
    // session's queue, and all of this tunnel's together (defaults 1 MiB and
    // 64 MiB). Sessions created later share them.
    void setQueueLimits(uint32_t sessionBytes, uint64_t tunnelBytes) { m_queueBudget->setLimits(sessionBytes, tunnelBytes); }
    const std::shared_ptr<SessionQueueBudget>& queueBudget() const { return m_queueBudget; }

    // The session callbacks.
    uint32_t queryBuf(uint32_t channelId);
    int writev(uint32_t channelId, Memory::CPacket* packets, int count, int* sent);
    uint32_t getMss();
    bool judgeChannelConnected(uint32_t channelId);
    int setHandshakeInfo(uint32_t channelId, const ChannelHandshakeInfo& info);
    // A sub channel of that id that never connected and has not ended (it
    // still connects, or failed to); false for any other id. Takes only the
    // sub-channel lock (a session asks while its message is delivered).
    bool subChannelNeverConnected(uint32_t channelId);

    // Attaching channels and sessions (the channel client's side).
    void setMainChannel(const P2PChannelPtr& channel);
    P2PChannelPtr getMainChannel();
    void addSubChannel(uint32_t sessionId, const P2PChannelPtr& channel);
    P2PChannelPtr findSubChannel(uint32_t channelId);
    void removeSubChannel(uint32_t sessionId);
    void addSession(const ProxySessionPtr& session);
    ProxySessionPtr findSession(uint32_t sessionId);
    bool eraseSession(uint32_t sessionId);
    void setSubChannelMode(bool on) { m_subChannelMode = on; }

    // The read task: every connected session whose socket has data (or that
    // waits for room in its channel) into the tunnel; sessions whose socket
    // takes bytes again are handed to onSessionsWritable after the pass.
    bool readSessions();
    bool readSessionsOfPriority(int priority);
    // The pass over every session when they share the main channel.
    void readRoundRobin();
    void addPoolTask();
    void removePoolTask();
    // After a pass: a connected session is not watched for reading (its
    // channel is not ready or full), so only a pass each period reads it.
    // False: the sockets and the wake-ups announce all the work there is.
    bool needsTimedPass() const { return m_needsTimedPass.load(); }
    // The read task has work the sockets do not announce (a session became
    // able to read, or got bytes queued for its socket): its next pass comes
    // at once. Any thread.
    void wakeReader() { m_ready.wake(); }
    // What a channel of this tunnel calls when it has room again: the read
    // task's next pass comes at once (sessions that filled it go on).
    ChannelWritable channelWritable() { return ChannelWritable::fromMember<&CProxyChannel::wakeReader>(this); }
    // After a read pass, a channel read or a state change another thread
    // made: the owner's tick may have work now (a session ended, bytes
    // queued, a read stalled). Takes no lock.
    void wakeTick() const
    {
        if (m_tickWake) m_tickWake();
    }

protected:
    // A session enters or leaves the table (session-map lock held): its
    // socket joins or leaves what the read task waits on.
    void watchSessionLocked(const ProxySessionPtr& session);
    void unwatchSessionLocked(const ProxySessionPtr& session);

    struct SubChannelEntry {
        uint32_t sessionId;
        P2PChannelPtr channel;
        // Its end was seen (disconnected or its end of stream read) while
        // the tunnel was still up: the device closed it on its own, not as
        // part of the tunnel's end (CProxyChannelClient::noteSubChannelEnd).
        std::shared_ptr<std::atomic<bool>> endedWhileUp = std::make_shared<std::atomic<bool>>(false);
    };
    // Logs the writer's failure; the writer's result.
    bool sendMessage(Memory::CPacket message, const char* writer);

    Infra::CMutex m_stateLock;
    int m_state = proxyChannelStateInit;
    std::atomic<int> m_reason{0};
    Infra::CMutex m_switchLock;
    int m_switchState = 0;
    uint64_t m_createTime;
    uint32_t m_keepAliveCounter = 0;
    uint32_t m_lastServedSessionId = 0;
    Infra::CReadWriteMutex m_mainLock;
    P2PChannelPtr m_mainChannel;
    Infra::CReadWriteMutex m_subLock;
    std::map<uint32_t, SubChannelEntry> m_subChannels;
    Infra::CMutex m_sessionLock;
    std::map<uint32_t, ProxySessionPtr> m_sessions;
    std::atomic<bool> m_subChannelMode{false};
    std::shared_ptr<SessionQueueBudget> m_queueBudget = std::make_shared<SessionQueueBudget>();
    bool m_firstConnectReported = false;
    int m_linkType = 5;
    std::string m_p2pid;
    uint16_t m_remotePort = 0;

private:
    // Takes what the sockets reported since the last pass (session-map lock
    // held): readable sessions are marked, writable ones returned.
    void takeReadiness(std::vector<ProxySessionPtr>& writable);
    // Whether the pass reads this session (session-map lock held).
    bool wantsRead(CProxySession& session);
    // Reads one session and notes what it left (session-map lock held).
    void readOne(CProxySession& session, bool& channelFull);
    // What each session's socket is watched for after a pass (session-map
    // lock held).
    void settleInterest();

    // The local sockets of the sessions (readable while a session may read,
    // writable while bytes wait for it) and the read task's wake-up. The
    // maps below and every change of the set are under the session-map lock.
    vxplat::ReadySet m_ready;
    std::map<uint32_t, unsigned> m_watched;  // session id -> interest
    std::map<uint32_t, bool> m_readable;     // reported readable, not read yet
    // The last pass stopped at a full main channel: the sessions it did not
    // reach wait for the next period, not for their sockets.
    bool m_mainFull = false;
    std::atomic<bool> m_needsTimedPass{true};
    const SessionsWritable m_sessionsWritable;
    const TickWake m_tickWake;
};

}  // namespace Tou
}  // namespace Vornex
