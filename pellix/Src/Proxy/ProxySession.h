// CProxySession: one local TCP connection carried over a tunnel. readTcp
// (pool thread) reads the local socket into touTypeData messages; onData
// (the channel's readable thread) writes incoming payloads to the socket and
// follows the device's acknowledgements. The session reaches the channels
// only through the six callbacks its tunnel gives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Infra3/Mutex.h"
#include "Memory/Packet.h"
#include "Memory/SharedPtr.h"
#include "Net/Socket.h"
#include "PTCP/ChannelTypes.h"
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
};

class CProxySession {
public:
    static constexpr int kReadBufferSize = 0x20000;
    static constexpr int kSocketBufferSize = 0x80000;
    static constexpr uint64_t kConnectTimeoutMs = 10000;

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
    // Any thread may ask; only the incoming path changes it.
    bool hasNoPending() const { return !m_hasPending.load(); }
    void setSendDiscOnClose(bool on);
    bool isChannelReady();

    void sendControl(int codeIndex);
    // Local socket to tunnel. channelFull is set when the first iteration
    // found less than half a payload of room. False when the session ended.
    bool readTcp(bool& channelFull);
    // Tunnel to local socket; taken is false when the message must stay in
    // the channel (an earlier payload is still pending).
    void onData(const Memory::CPacket& message, bool& taken);
    // The pending payload's rest to the socket; 0 when nothing is pending
    // any more, else the pending message's size.
    uint32_t flushPending();
    // One non-waiting send from offset; 0, or -1 (then DisConnect).
    int sendNode(const Memory::CPacket& message, uint32_t& offset);
    void heartbeat();

private:
    bool isDead();
    bool getSendDiscOnClose();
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
    uint64_t m_createTime;
    Infra::CMutex m_stateLock;
    int m_state = sessionInit;
    SessionCallbacks m_callbacks;
    std::vector<char> m_readBuffer;
    std::string m_peerHost;
    uint16_t m_peerPort;
    int m_payloadSize;
    Memory::CPacket m_pending;
    uint32_t m_pendingOffset = 0;
    std::atomic<bool> m_hasPending{false};
    uint64_t m_blockStart = 0;
    uint64_t m_lastReadTime = 0;
    uint64_t m_stuckSince = 0;
    uint64_t m_lastBlockReport = 0;
    uint32_t m_blockedMs = 0;
    std::string m_deviceId;
    std::string m_p2pid;
    std::vector<Memory::CPacket> m_unsent;
    Infra::CMutex m_discLock;
    bool m_sendDiscOnClose = true;
    int m_priority = 0;
    bool m_delayRecycle = false;
    uint64_t m_delayDisconnectTime = 0;
};

typedef Memory::SharedPtr<CProxySession> ProxySessionPtr;

}  // namespace Tou
}  // namespace Vornex
