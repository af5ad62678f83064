// CPtcpChannel: the P2P channel that carries packets over a UDP path with
// PTCP. It owns one PTCP connection through CPtcp and turns the transport's
// notifications into channel states.
#pragma once

#include "Memory/SharedPtr.h"
#include "PTCP/P2PChannel.h"
#include "PTCP/Ptcp.h"
#include "PTCP/PtcpStat.h"

namespace Vornex {
namespace Tou {

class CPtcpChannel : public CP2PChannel {
public:
    CPtcpChannel(int ptcpValue, int sendBufSize, int recvBufSize, const ChannelReadable& readable,
                 const DAZEzaruz::ConnInfo* path, SocketPtr socket, const char* deviceKey, int linkType,
                 const char* pid);
    ~CPtcpChannel() override;

    // Transport notifications, on the "Phony Tcp Reactor" or "Phony Tcp Timer" thread.
    void onConnect(int error) override;
    void onException(int error) override;
    void onClose() override;

    void getChannelStat(CReportStat& report) override;
    void getPerformance(ChannelPerf& perf) override;
    void heartbeat(uint64_t nowMs) override;
    // Connect supervision only: a connected channel's heartbeat does nothing.
    bool heartbeatDue() override { return connectSupervisionLeft(); }
    void longTimeTaskDeal(uint64_t nowMs) override;
    int getWritableSize() override;
    int getMSS() override { return 0; }
    int send(Memory::CPacket& packet) override;
    int writev(Memory::CPacket* packets, int count, int* sent) override;
    // The front packet's size, or -1 when not connected or nothing waits.
    int recv(Memory::CPacket& packet) override;
    void popRecv() override;
    int setsockopt(int option, const int* value, int len) override;
    bool connect() override;
    bool listen() override;
    void stopRecvTimer() override;
    void getTraceInfo(ChannelTrace& trace) override;
    virtual void perform(ChannelPerf& perf, PtcpStat& stat);

    // Datagrams its transport dropped unread.
    uint64_t droppedDatagrams() { return m_ptcp->droppedDatagrams(); }

private:
    // The channel closes its CPtcp itself; the pointer only shares it.
    struct PTCPDeleter {
        void operator()(CPtcp*) const {}
    };

    bool start(bool active);

    Memory::SharedPtr<CPtcp> m_ptcp;
};

}  // namespace Tou
}  // namespace Vornex
