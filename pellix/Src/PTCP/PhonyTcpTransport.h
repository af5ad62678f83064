// CPhonyTcpTransport: binds one PTCP engine to one UDP socket whose path the
// ICE agent opened. It wraps the channel's handle without owning it, reads
// its datagrams on the "Phony Tcp Reactor" thread, drives the engine's
// clock from the "Phony Tcp Timer" thread, sends the engine's segments in
// the order they were written, and turns the engine's callbacks into
// channel notifications.
//
// Every segment goes through one ordered batch. A thread working on the
// engine through the transport (the reactor feeding datagrams, the timer's
// tick, the user's send, receive and pop) writes into it and sends it when
// its call ends; any other write sends the batch at once. So what several
// threads write leaves in the order written, and the segments of one call
// leave together (segmentation offload for runs of equal-size segments).
#pragma once

#include <atomic>
#include <cstdint>

#include "Infra3/Mutex.h"
#include "Memory/Packet.h"
#include "Memory/SharedPtr.h"
#include "Net/Address.h"
#include "Net/Socket.h"
#include "PTCP/P2PChannel.h"
#include "PTCP/PhonyTcp.h"
#include "platform/datagram_batch.h"

namespace Vornex {
namespace Tou {

// Frees the calling thread's receive batch (the reactor thread calls it when
// its loop ends).
void releaseThreadRecvBatch();

class CPhonyTcpTransport : public IPhonyTcpNotify {
public:
    // Transport options (setsockopt / getsockopt).
    enum Option {
        optSendBuffer = 0,       // engine send buffer
        optSocketSendBuffer = 1, // SO_SNDBUF of the UDP handle (set only)
        optRecvBuffer = 2,       // engine receive buffer
        optSocketRecvBuffer = 3, // SO_RCVBUF of the UDP handle (set only)
        optNoDelay = 4,
        optAckDelay = 5,         // delayed-acknowledgement time, ms
        optSendFree = 6,         // free send-buffer bytes (get only)
        optRecvBuffered = 7,     // bytes waiting to be read (get only)
        optPacketMode = 8,       // always packet mode (set only)
        // Reads the socket failed with "connection refused" since the last
        // datagram came (get only): each is an ICMP port unreachable for a
        // datagram sent to the peer (the socket is connected to it), the
        // network saying nothing listens there any more.
        optPeerRefusals = 9,
    };

    // Reader of the socket on the reactor thread, and the link to the timer.
    class CRecvTimer {
    public:
        CRecvTimer(CPhonyTcpTransport* transport, int value) : m_transport(transport), m_value(value) {}
        // Reactor handler: drains every waiting datagram into the engine.
        bool recvData(int fd);
        // Registers with the reactor and the timer; false (logged) when the
        // timer has no free slot, and then nothing stays registered.
        bool startTimer();
        void stopTimer();

    private:
        CPhonyTcpTransport* m_transport;
        int m_value;  // kept, never read
        bool m_started = false;  // registered with both threads
    };

    CPhonyTcpTransport(IPtcpNotify* channel, int value);
    ~CPhonyTcpTransport() override;
    CPhonyTcpTransport(const CPhonyTcpTransport&) = delete;
    CPhonyTcpTransport& operator=(const CPhonyTcpTransport&) = delete;

    // Wraps the UDP handle (switched to non-blocking); -1 for a handle that
    // is not a socket.
    int bind(int udpFd);
    // Passive start: connect the socket to the peer and start reading and
    // ticking; no CONNECT is sent.
    int doConnect(const char* peerIp, int port);
    // Active start: as doConnect, and the engine sends its CONNECT.
    int connect(const char* peerIp, int port);
    int setsockopt(int option, const int* value);
    int getsockopt(int option, uint32_t* value);
    // After it returns neither thread calls into this transport again.
    void stopTimer();
    // stopTimer, then delete this.
    void close();
    // Timer callback: runs the engine's clock.
    void handleTimeout(uint64_t nowMs);

    // The engine's data calls; the segments they write leave when they return.
    int send(Memory::CPacket& packet);
    int sendv(Memory::CPacket* packets, int count, int* queued);
    int recv(Memory::CPacket& out, bool peek);
    void pop();

    CPhonyTcp* engine() { return m_engine; }
    // Datagrams dropped unread: larger than any segment, or refused by the engine.
    uint64_t droppedDatagrams() const { return m_dropped.load(); }
    // The UDP socket's buffer sizes as the system reports them after start
    // (0 before, or when they could not be set).
    int socketSendBuffer() const { return m_socketSendBuffer; }
    int socketRecvBuffer() const { return m_socketRecvBuffer; }

    // IPhonyTcpNotify
    void OnTcpConnected(CPhonyTcp* tcp) override;
    void OnTcpRecvReady(CPhonyTcp* tcp, bool newData) override;
    void OnTcpSendReady(CPhonyTcp* tcp) override;
    void OnTcpClosed(CPhonyTcp* tcp, int error) override;
    void OnTcpTimerDue(CPhonyTcp* tcp, uint32_t dueMs) override;
    int TcpWritePacket(CPhonyTcp* tcp, DAZEzaruz::IoVec* pieces, int count) override;

private:
    // While it lives, the calling thread's segments of this transport wait
    // in the batch; it sends them when it ends.
    class WriteScope;
    int start(const char* peerIp, int port, bool active);
    void sizeSocketBuffers();
    void flushOutgoing();

    int m_sock_handle;
    IPtcpNotify* m_channel;
    CPhonyTcp* m_engine;
    SocketPtr* m_socketPtr;
    DAZEzaruz::Address* m_peer;
    CRecvTimer* m_recvTimer;
    std::atomic<uint64_t> m_dropped;
    std::atomic<uint32_t> m_peerRefusals{0};  // optPeerRefusals
    int m_socketSendBuffer = 0;
    int m_socketRecvBuffer = 0;
    bool m_coalescing = false;  // receive coalescing turned on for the handle
    // Segments written and not yet sent, in the order written. Appended
    // under the engine's lock and this one, sent under this one only.
    Infra::CMutex m_outLock;
    vxplat::DatagramBatch m_out;
};

}  // namespace Tou
}  // namespace Vornex
