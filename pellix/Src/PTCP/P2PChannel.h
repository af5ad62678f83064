// CP2PChannel: the common base of the peer data channels (PTCP, nolt, TCP
// relay). It keeps the path, the socket, the buffer sizes, the connection
// state with its close reason, the channel id, the times the time-out rules
// use, and the callback through which received data is announced upward.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ICEAgent/ICETypes.h"
#include "Infra3/Mutex.h"
#include "Memory/Packet.h"
#include "Memory/SharedPtr.h"
#include "Net/Socket.h"
#include "PTCP/ChannelTrace.h"
#include "PTCP/ChannelTypes.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace Tou {

struct CReportStat;

// How a transport notifies its channel.
class IPtcpNotify {
public:
    virtual void onConnect(int error) = 0;
    virtual void onException(int error) = 0;
    virtual void onClose() = 0;
    virtual void onReadable(bool touch) { (void)touch; }
    virtual void onWritable() {}
    virtual ~IPtcpNotify() = default;
};

// Called on the transport's thread whenever the channel may have data:
// (silence-clock ms now, channel id; see channelSilenceNowMs).
typedef Utils::TDelegate<void(uint64_t, uint32_t)> ChannelReadable;

// Called on the transport's thread when a sender that found the channel
// (nearly) full may send again.
typedef Utils::TDelegate<void()> ChannelWritable;

typedef Memory::SharedPtr<DAZEzaruz::Socket> SocketPtr;

class CP2PChannel : public IPtcpNotify {
public:
    void onConnect(int error) override { (void)error; }
    void onException(int error) override { (void)error; }
    // Stamps the last-receive time when touch is set, then calls the
    // readable callback with (now, channel id).
    void onReadable(bool touch) override;
    // Calls the writable callback, if one is set.
    void onWritable() override;
    // Who is told when the channel has room again (PTCP's send-ready, the
    // nolt library's room notice, a TCP-relay channel's drained queue);
    // empty: nobody.
    void setWritable(const ChannelWritable& writable);
    ~CP2PChannel() override;

    virtual void getChannelStat(CReportStat& report) = 0;
    virtual void getPerformance(ChannelPerf& perf) = 0;
    // Connect supervision: a channel still starting after the connect
    // time-out fails, a failed one is then disconnected. nowMs is read from
    // connectClockNowMs().
    virtual void heartbeat(uint64_t nowMs) = 0;
    // False while heartbeat would do nothing, so a tunnel with many waiting
    // channels need not call it each pass. True unless a kind knows better.
    virtual bool heartbeatDue() { return true; }
    // Whether connect supervision has anything left to watch: the channel
    // is starting (its deadline) or failed (to be disconnected).
    bool connectSupervisionLeft();
    // Silence supervision of a connected channel.
    virtual void longTimeTaskDeal(uint64_t nowMs) = 0;
    virtual int getWritableSize() = 0;
    virtual int getMSS() = 0;
    virtual int getFd() { return -1; }
    // Bytes accepted (>= 0) or a negative transport code.
    virtual int send(Memory::CPacket& packet) = 0;
    // Sends in order until one packet is not taken whole; *sent = packets
    // taken whole, result = bytes accepted.
    virtual int writev(Memory::CPacket* packets, int count, int* sent) = 0;
    // Copies the front received packet without removing it.
    virtual int recv(Memory::CPacket& packet) = 0;
    virtual void popRecv() = 0;
    virtual int setsockopt(int option, const int* value, int len) = 0;
    virtual bool connect() = 0;
    virtual bool listen() = 0;
    // After it returns, no callback arrives from the transport's threads.
    virtual void stopRecvTimer() = 0;
    virtual void getTraceInfo(ChannelTrace& trace) = 0;
    virtual int setHandshakeInfo(const ChannelHandshakeInfo& info) {
        (void)info;
        return -1;
    }
    virtual int linkMigration(const DAZEzaruz::ConnInfo& path) {
        (void)path;
        return -1;
    }

    int getLinkType() const { return m_linkType; }
    uint32_t getChannelId();
    void setChannelId(uint32_t id);
    int getState();
    void setState(int state);
    int getCloseReason() const { return m_closeReason; }
    void setCloseReason(int reason) { m_closeReason = reason; }
    void getConnInfo(DAZEzaruz::ConnInfo& out);
    void setConnInfo(const DAZEzaruz::ConnInfo& path);
    uint64_t getStartTime();
    // The clock of the start time, the connect deadline and the live time:
    // monotonic, or the link clock once the owner asks for it (before
    // connect or listen). A tunnel's sub channel is part of its session's
    // set-up, whose deadlines run on the link clock.
    void keepConnectTimeOnLinkClock();
    uint64_t connectClockNowMs() const;
    uint64_t getLastRecvTime();
    const std::string& getDeviceKey() const { return m_deviceKey; }
    const std::string& getPid() const { return m_pid; }
    // Serial, pid and, when the path has one, remote IP; remote port.
    void getLinkDesc(ChannelLinkDesc& out);

    CP2PChannel(const CP2PChannel&) = delete;
    CP2PChannel& operator=(const CP2PChannel&) = delete;

protected:
    CP2PChannel(int sendBufSize, int recvBufSize, const ChannelReadable& readable, const DAZEzaruz::ConnInfo* path,
                SocketPtr socket, const char* deviceKey, int linkType, const char* pid);

    void setStartTime(uint64_t ms);
    void setLastRecvTime(uint64_t ms);
    // Sets state 3 unless the channel has already failed (2 or 4); true when set.
    bool setConnectedUnlessFailed();

    // Connect supervision of the kinds with a connect phase: state 2 moves
    // to 4; state 1 past start time + linkTimeoutMs moves to 2 (under the
    // start-time lock). *state is the state read last.
    enum ConnectCheck { connectCheckNothing, connectCheckConnected, connectCheckTimedOut, connectCheckBadState };
    ConnectCheck checkConnectTimeout(uint64_t nowMs, int* state);
    // Milliseconds since the start time.
    uint64_t liveMilliseconds();
    // kbit/s over the live time: whole seconds once the channel has lived
    // one, before that the fraction of a second; 0 for no live time.
    static double averageKbit(uint64_t kbytes, uint64_t liveMs);

    Infra::CMutex m_recvTimeLock;
    uint64_t m_lastRecvTime;
    Infra::CMutex m_startTimeLock;
    uint64_t m_startTime;
    std::atomic<bool> m_connectOnLinkClock{false};
    SocketPtr m_socket;
    int m_sendBufSize;
    int m_recvBufSize;
    ChannelReadable m_readable;
    Infra::CMutex m_writableLock;
    ChannelWritable m_writable;
    Infra::CMutex m_connInfoLock;
    DAZEzaruz::ConnInfo m_connInfo;
    // Read by every tunnel tick for each of its channels: no lock.
    std::atomic<int> m_state;
    std::atomic<int> m_closeReason;
    std::string m_deviceKey;
    Infra::CMutex m_idLock;
    uint32_t m_channelId;
    int m_linkType;
    std::string m_pid;
};

// The text a log line prints for a channel state.
std::string ptcpChannelStateText(int state);

}  // namespace Tou
}  // namespace Vornex
