// CNoltChannel: the P2P channel that carries packets over a UDP path with
// the nolt transport (the library's build inside this DLL). One peer pair
// has one main channel (session id 0) and, on the same UDP socket, one sub
// channel per tunnel session; the link id option tells them apart. A
// "Nolt Channel Handler" thread turns the connection's readiness into the
// channel's callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "PTCP/P2PChannel.h"
#include "nolt/nolt.h"

namespace Vornex {
namespace Tou {

// One option the channel sets on its nolt socket before it starts.
struct NoltOptionSetting {
    int option;
    int values[2];
    int len;  // bytes of values used
};

// The options of a new channel, in the order they are set: MSS, rendezvous
// mode, no handshake padding, no MSS negotiation, the send buffer; for a sub
// channel adaptive path-MTU discovery (peers that know it) and fast
// retransmission (priority 1); for a main channel path-MTU discovery (peers
// that know it, not over a relay); last the link id pair (the session id,
// or 0xFFFFFFFF for the main channel). The receive-buffer option is not
// set: the transport's receive buffer is its flow window, whatever the option
// says (kRecvBufferBytes).
std::vector<NoltOptionSetting> noltChannelOptions(int mss, int sendBufSize, int linkType, const std::string& sVersion,
                                                  int sessionId, int priority);

class CNoltChannel : public CP2PChannel {
public:
    // The trace record's size; the library writes that many bytes.
    static constexpr size_t kTraceBytes = 200;
    // The most a channel's receive buffer holds: the transport's receive
    // ring (its flow window of 4096 packets, and 16) less one unit, which
    // is the most its acknowledgements advertise and all it stores, each
    // packet at most the largest MSS (1500) less the 16-byte header:
    // 4111 x 1484 = 6,100,724 bytes.
    static constexpr uint32_t kRecvBufferBytes = 4111u * 1484u;

    CNoltChannel(int sendBufSize, int recvBufSize, const ChannelReadable& readable, const DAZEzaruz::ConnInfo* path,
                 SocketPtr socket, const char* deviceKey, int linkType, int size, const char* pid,
                 const std::string& sVersion, int sessionId, int priority);
    ~CNoltChannel() override;

    using CP2PChannel::onConnect;
    using CP2PChannel::onException;
    void onClose() override;
    // From the handler thread: OUT (the connection is up) and ERR. A sub
    // channel completed by its handshake record is up when setHandshakeInfo
    // returns; its OUT then changes nothing.
    virtual void onConnect();
    virtual void onException();

    void getChannelStat(CReportStat& report) override;
    void getPerformance(ChannelPerf& perf) override;
    void heartbeat(uint64_t nowMs) override;
    // Only a connect still running or just failed has supervision to do.
    bool heartbeatDue() override;
    void longTimeTaskDeal(uint64_t nowMs) override;
    int getWritableSize() override;
    int getMSS() override;
    int getFd() override { return m_noltfd; }
    int send(Memory::CPacket& packet) override;
    int writev(Memory::CPacket* packets, int count, int* sent) override;
    // The front packet's size; -1 when nothing waits; 0 once the peer's
    // goodbye came and everything it sent was read (the end of stream), or
    // on a library error (also while the connection is still being set up).
    // A link that broke or went without the peer's goodbye reads -1 and
    // disconnects the channel (close reason exception): its stream was cut.
    int recv(Memory::CPacket& packet) override;
    void popRecv() override;
    int setsockopt(int option, const int* value, int len) override;
    bool connect() override;
    bool listen() override;
    void stopRecvTimer() override;
    void getTraceInfo(ChannelTrace& trace) override;
    int setHandshakeInfo(const ChannelHandshakeInfo& info) override;
    int linkMigration(const DAZEzaruz::ConnInfo& path) override;
    // Reads the library's statistics of the interval since the last read
    // into `trace` (kTraceBytes) and the channel's rates into `perf`.
    virtual void perform(ChannelPerf& perf, nolt_traceinfo_t& trace);

    bool isMainChannel() const { return m_sessionId == 0; }
    int getPriority() const { return m_priority; }
    int getSessionId() const { return m_sessionId; }
    int getHandlerIndex() const { return m_handlerIndex; }
    // Packets taken off the channel so far (popRecv): tells the handler
    // whether a readable callback consumed anything.
    uint64_t takenCount() const { return m_taken.load(std::memory_order_relaxed); }
    // Totals of user bytes read from the library's statistics so far.
    uint64_t totalRecvBytes();
    uint64_t totalSentBytes();

private:
    // The library's room notice (receive thread, no library lock held):
    // the channel's writable callback.
    static void roomNotice(void* channel);
    bool start(bool active);
    void setOption(int option, const void* value, int len);
    // The path's socket, which linkMigration may replace.
    SocketPtr currentSocket();
    int socketFd();
    // Reads one trace record and adds its user bytes to the totals.
    int readTrace(unsigned char* record);

    int m_handlerIndex;
    int m_mss;
    int m_noltfd;
    int m_sessionId;
    int m_priority;
    uint64_t receivedLocked() const;

    Infra::CMutex m_counterLock;
    int64_t m_recvBalance;  // bytes the library counted as read, less our peeks
    uint64_t m_totalSent;
    std::atomic<int64_t> m_peekedBytes{0};  // peeked since the last trace read
    std::atomic<uint64_t> m_taken{0};
    std::string m_sVersion;
    // How the link's reading ended, asked of the library once when recv
    // first finds it ended (the link may be released afterwards).
    enum LinkEnd { linkEndUnknown, linkEndGoodbye, linkEndCut };
    std::atomic<int> m_linkEnd{linkEndUnknown};
};

}  // namespace Tou
}  // namespace Vornex
