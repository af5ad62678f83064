// CTcpChannel: the P2P channel over a TCP relay connection. The layer above
// hands over a connected TCP socket; packets leave through a send FIFO that
// is flushed to the non-blocking socket, and the relay's byte stream is cut
// into whole tunnel frames that recv and popRecv serve one per packet. The
// socket is read on the "Phony Tcp Reactor" thread, and written there too
// while the FIFO holds bytes the socket would not take at once.
#pragma once

#include <atomic>

#include "PTCP/P2PChannel.h"
#include "PTCP/ReceiverBuffer.h"
#include "PTCP/TouStreamCutter.h"

namespace Vornex {
namespace Tou {

class CTcpChannel : public CP2PChannel {
public:
    CTcpChannel(int sendBufSize, int recvBufSize, const ChannelReadable& readable, const DAZEzaruz::ConnInfo* path,
                SocketPtr socket, const char* deviceKey, int linkType, const char* pid);
    ~CTcpChannel() override;

    void onClose() override;

    void getChannelStat(CReportStat& report) override;
    void getPerformance(ChannelPerf& perf) override;
    // No connect phase: puts a socket taken off the reactor while the
    // receive side was full back on once there is room again.
    void heartbeat(uint64_t nowMs) override;
    void longTimeTaskDeal(uint64_t nowMs) override;
    // A look that finds less than a quarter of the FIFO free asks to be
    // told (the writable callback) once the queue is below a quarter.
    int getWritableSize() override;
    int getMSS() override { return 0; }
    // The bytes queued: the packet whole, or 0 when it does not fit.
    int send(Memory::CPacket& packet) override;
    int writev(Memory::CPacket* packets, int count, int* sent) override;
    // The front frame's size; -1 when none is waiting; 0 when the stream
    // failed on this call (peer closed, read error, malformed frame).
    int recv(Memory::CPacket& packet) override;
    void popRecv() override;
    int setsockopt(int option, const int* value, int len) override;
    // Both mark the channel connected and put its socket on the reactor.
    bool connect() override;
    bool listen() override;
    void stopRecvTimer() override;
    void getTraceInfo(ChannelTrace& trace) override;

    // The reactor's read callback: false (drop the fd) once disconnected.
    // While the frames already cut fill the receive cache and the raw
    // buffer is full, the socket is taken off the reactor: its waiting bytes
    // would wake it again at once, without end (heartbeat puts it back).
    bool onReadEvent(int fd);
    // The reactor's write callback, while the FIFO holds bytes: writes them
    // until the socket would block; false once the FIFO is empty (the write
    // interest ends). A sender waiting for room is told when the queue fell
    // below a quarter of the FIFO.
    bool onWriteEvent(int fd);

private:
    // Writes the FIFO's packets to the socket until it would block; with
    // the send lock held.
    void sendBufferMessage();
    // Fails the stream: state 4 and the raw bytes dropped.
    void failStream();
    // Cuts what the raw bytes hold into frames and reads the socket once
    // (receive lock held); false when the stream failed or ended.
    bool readStream();
    // Once the stream ended: cuts the whole frames the raw bytes still hold
    // into the cache, as far as it has room (receive lock held).
    void cutHeld();
    void removeFromReactor();
    // Puts the write handler on the reactor (unless stopped).
    void armWrite();
    // Whether the queue has fallen below a quarter of the FIFO while a sender
    // waits for room (it is then told once); with the send lock held.
    bool roomForWaiterLocked();
    bool rawBufferFull();

    Infra::CMutex m_sendLock;
    CReceiverBuffer m_sendFifo;
    uint32_t m_writeOffset = 0;  // bytes of the front packet already written
    bool m_writeArmed = false;   // the write handler is (being) put on the reactor; send lock
    bool m_roomWanted = false;   // a sender met a (nearly) full FIFO; send lock
    std::atomic<bool> m_writeOn{false};  // a write handler was registered
    Infra::CMutex m_recvLock;
    CReceiverBuffer m_recvCache;
    CTouStreamCutter m_raw;
    bool m_rawFullSaid = false;  // "recv cache full" said since the raw bytes last had room
    // The stream failed or ended while cut frames waited: recv answers 0
    // once they are all handed out.
    bool m_endOwed = false;
    std::atomic<uint64_t> m_bytesSent{0};
    std::atomic<uint64_t> m_bytesRecv{0};  // bytes cut into frames
    double m_recvRate = 0;                 // never measured: stays 0
    double m_sendRate = 0;
    std::atomic<bool> m_onReactor{false};
    // Off the reactor because the receive side was full; m_armLock orders
    // putting it back against stopRecvTimer.
    std::atomic<bool> m_stalled{false};
    Infra::CMutex m_armLock;
    bool m_stopped = false;
    // Orders asking for write interest against stopRecvTimer (a request made
    // before the stop is dropped by it, none comes after); a leaf lock.
    Infra::CMutex m_writeArmLock;
    bool m_writeStopped = false;
};

}  // namespace Tou
}  // namespace Vornex
