// CPtcp: the thin facade through which a PTCP channel reaches its transport
// and the engine behind it.
#pragma once

#include <cstdint>

#include "Memory/Packet.h"
#include "PTCP/ChannelTrace.h"
#include "PTCP/PtcpStat.h"

namespace Vornex {
namespace Tou {

class IPtcpNotify;
class CPhonyTcpTransport;

class CPtcp {
public:
    CPtcp(IPtcpNotify* notify, int value);
    virtual ~CPtcp();
    CPtcp(const CPtcp&) = delete;
    CPtcp& operator=(const CPtcp&) = delete;

    int bind(int udpFd);
    // Active start: sends the PTCP CONNECT.
    int connect(const char* peerIp, int port);
    // Passive start: waits for the peer's CONNECT.
    int listen(const char* peerIp, int port);
    int setsockopt(int option, const int* value, int len);
    int getsockopt(int option, uint32_t* value);

    int send(Memory::CPacket& packet);
    int writev(Memory::CPacket* packets, int count, int* sent);
    // Copies the front received packet, leaving it queued.
    int peek(Memory::CPacket& packet);
    void pop();
    void getTraceInfo(ChannelTrace& trace);
    // The engine's statistics with send and receive rates (kbit/s) averaged
    // since the statistics window began; reset starts a new window.
    int perform(PtcpStat* stat, bool reset);
    // Datagrams the transport dropped unread.
    uint64_t droppedDatagrams();

    void stopRecvTimer();
    // Destroys the transport, then this object.
    void close();

private:
    CPhonyTcpTransport** m_transport;  // holder cell
};

}  // namespace Tou
}  // namespace Vornex
