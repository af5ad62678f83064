#include "PTCP/PhonyTcpTransport.h"

#include <algorithm>
#include <memory>

#include "Infra3/Time.h"
#include "Net/SocketCall.h"
#include "PTCP/ChannelLog.h"
#include "PTCP/PhonyTcpReactor.h"
#include "PTCP/PhonyTcpTimerThread.h"
#include "platform/winsock.h"

namespace Vornex {
namespace Tou {

using DAZEzaruz::Address;
using DAZEzaruz::Socket;

namespace {

// Every datagram the engine can send fits; one byte more than that could
// only be a datagram from something else, and the system drops it cut.
constexpr int kRecvBufferBytes = static_cast<int>(kPtcpMaxDatagram);
// Datagrams taken from the socket per system call (a slot holds a whole
// coalesced run where the system coalesces).
constexpr int kRecvBatch = 32;
// Socket buffers hold this many times the channel's own buffer: the system
// counts its bookkeeping per datagram (near 1 KB) against them as well, so a
// window of small packets needs many times its bytes.
constexpr int kSocketSendBufferFactor = 4;
constexpr int kSocketRecvBufferFactor = 64;
constexpr int kMostSocketBuffer = 64 << 20;

// The transport whose segments the calling thread is batching (the
// innermost write scope), or null.
thread_local CPhonyTcpTransport* t_writing = nullptr;

// The batch of receive slots of the reactor thread, shared by all its
// transports (their handlers run one at a time on that thread).
struct RecvBatch {
    std::unique_ptr<char[]> bytes{new char[static_cast<size_t>(kRecvBatch) * kRecvBufferBytes]};
    vxplat::DatagramSlot slots[kRecvBatch];
    RecvBatch() {
        for (int i = 0; i < kRecvBatch; ++i)
            slots[i] = vxplat::DatagramSlot{bytes.get() + static_cast<size_t>(i) * kRecvBufferBytes, kRecvBufferBytes, 0, false};
    }
};

// The handle is a socket: Linux switches any open file to non-blocking
// mode, so the socket type is asked as well.
bool isValidSockfd(int fd) {
    unsigned long on = 1;
    bool notSocket = vxplat::ioctlsocket(fd, vxplat::FIONBIO_CMD, &on) != 0 &&
                     vxplat::WSAGetLastError() == vxplat::WSAENOTSOCK;
    if (!notSocket) {
        int type = 0;
        int len = sizeof type;
        notSocket = DAZEzaruz::sockGetOpt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 &&
                    DAZEzaruz::sockLastError(fd) == vxplat::WSAENOTSOCK;
    }
    if (notSocket) {
        CHANNEL_LOG(1, "%s:%d, ioctlsocket failed, invalid socket handle\n", __FUNCTION__, __LINE__);
        CHANNEL_LOG(1, "%s:%d, this fd is not a valid sockfd.\n", __FUNCTION__, __LINE__);
        return false;
    }
    return true;
}

}  // namespace

CPhonyTcpTransport::CPhonyTcpTransport(IPtcpNotify* channel, int value)
    : m_sock_handle(-1),
      m_channel(channel),
      m_engine(new CPhonyTcp(this)),
      m_socketPtr(nullptr),
      m_peer(nullptr),
      m_recvTimer(new CRecvTimer(this, value)),
      m_dropped(0) {}

CPhonyTcpTransport::~CPhonyTcpTransport() {
    delete m_engine;
    m_engine = nullptr;
    delete m_peer;
    m_peer = nullptr;
    if (m_socketPtr != nullptr) {
        // Dissolve the UDP socket's association with the peer; the handle
        // itself stays open for its owner.
        Address unspecified;
        unspecified.reset(Address::kUnspecified);
        // The handle goes back to its owner as it came: no coalesced reads.
        if (m_coalescing) vxplat::setUdpReceiveCoalescing(m_sock_handle, false);
        (*m_socketPtr)->setConnected(false);
        (*m_socketPtr)->connect(unspecified, 0);
        delete m_socketPtr;
        m_socketPtr = nullptr;
    }
    delete m_recvTimer;
    m_recvTimer = nullptr;
    m_sock_handle = -1;
}

int CPhonyTcpTransport::bind(int udpFd) {
    if (!isValidSockfd(udpFd)) return -1;
    m_sock_handle = udpFd;
    delete m_socketPtr;
    m_socketPtr = new SocketPtr(new Socket(udpFd, false));
    (*m_socketPtr)->setType(1);
    (*m_socketPtr)->setOwnsFd(false);
    if ((*m_socketPtr)->getFd() != m_sock_handle) {
        CHANNEL_LOG(1, "%s:%d, m_sock_handle = %d, current socket fd = %d\n", __FUNCTION__, __LINE__,
                    m_sock_handle, (*m_socketPtr)->getFd());
        return -1;
    }
    return 0;
}

int CPhonyTcpTransport::doConnect(const char* peerIp, int port) { return start(peerIp, port, false); }

int CPhonyTcpTransport::connect(const char* peerIp, int port) { return start(peerIp, port, true); }

int CPhonyTcpTransport::start(const char* peerIp, int port, bool active) {
    if (peerIp == nullptr || port <= 0 || port > 0xffff) return -1;
    delete m_peer;
    m_peer = new Address(peerIp, static_cast<unsigned short>(port));
    if (m_socketPtr == nullptr) {
        CHANNEL_LOG(1, "%s %d invalid process on user , must be bind before listen or connect!\n", __FUNCTION__,
                    __LINE__);
        if (active) CHANNEL_LOG(1, "%s %d do connect failed!this:%p\n", __FUNCTION__, __LINE__, static_cast<void*>(this));
        return -1;
    }
    // For a UDP socket this fixes the peer at once; Socket::recv needs it.
    (*m_socketPtr)->connect(*m_peer, 0);
    sizeSocketBuffers();
    if (active && m_engine->connect() < 0) {
        CHANNEL_LOG(1, "%s:%d, connect ptcp stack failed.\n", __FUNCTION__, __LINE__);
        CHANNEL_LOG(1, "%s %d do connect failed!this:%p\n", __FUNCTION__, __LINE__, static_cast<void*>(this));
        return -1;
    }
    return m_recvTimer->startTimer() ? 0 : -1;
}

int CPhonyTcpTransport::setsockopt(int option, const int* value) {
    if (value == nullptr) return -1;
    switch (option) {
        case optSendBuffer:
            return m_engine->setOption(ptcpOptSndBuf, *value);
        case optRecvBuffer:
            return m_engine->setOption(ptcpOptRcvBuf, *value);
        case optNoDelay:
            return m_engine->setOption(ptcpOptNoDelay, *value);
        case optAckDelay:
            return m_engine->setOption(ptcpOptAckDelay, *value);
        case optSendFree:
            return m_engine->setOption(ptcpOptSndFree, *value);
        case optRecvBuffered:
            return m_engine->setOption(ptcpOptRcvBuffered, *value);
        case optPacketMode:
            return m_engine->setOption(ptcpOptPacketMode, *value);
        case optSocketSendBuffer:
        case optSocketRecvBuffer: {
            int name = option == optSocketSendBuffer ? SO_SNDBUF : SO_RCVBUF;
            if (DAZEzaruz::sockSetOpt(m_sock_handle, SOL_SOCKET, name, value, sizeof(int)) != 0) {
                CHANNEL_LOG(1, "%s %d set sock opt failed!\n", __FUNCTION__, __LINE__);
                return -1;
            }
            return 0;
        }
        default:
            break;
    }
    CHANNEL_LOG(1, "%s %d option[%d] is not support!\n", __FUNCTION__, __LINE__, option);
    return -1;
}

int CPhonyTcpTransport::getsockopt(int option, uint32_t* value) {
    if (value == nullptr) return -1;
    switch (option) {
        case optSendBuffer:
            return m_engine->getOption(ptcpOptSndBuf, value);
        case optRecvBuffer:
            return m_engine->getOption(ptcpOptRcvBuf, value);
        case optNoDelay:
            return m_engine->getOption(ptcpOptNoDelay, value);
        case optAckDelay:
            return m_engine->getOption(ptcpOptAckDelay, value);
        case optSendFree:
            return m_engine->getOption(ptcpOptSndFree, value);
        case optRecvBuffered:
            return m_engine->getOption(ptcpOptRcvBuffered, value);
        case optPeerRefusals:
            *value = m_peerRefusals.load();
            return 0;
        default:
            break;
    }
    CHANNEL_LOG(1, "%s %d option[%d] is not support!\n", __FUNCTION__, __LINE__, option);
    return -1;
}

// A receiver that keeps up must not lose datagrams in its own socket: the
// socket holds the channel's whole receive window (and what the engine may
// have in flight the other way), whatever the system default.
void CPhonyTcpTransport::sizeSocketBuffers() {
    uint32_t recvBuf = 0, sendBuf = 0;
    m_engine->getOption(ptcpOptRcvBuf, &recvBuf);
    m_engine->getOption(ptcpOptSndBuf, &sendBuf);
    auto want = [](uint32_t bytes, int factor) {
        return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(bytes) * factor, kMostSocketBuffer));
    };
    int got = vxplat::setSocketBuffer(m_sock_handle, true, want(recvBuf, kSocketRecvBufferFactor));
    m_socketRecvBuffer = got > 0 ? got : 0;
    got = vxplat::setSocketBuffer(m_sock_handle, false, want(sendBuf, kSocketSendBufferFactor));
    m_socketSendBuffer = got > 0 ? got : 0;
    m_coalescing = vxplat::setUdpReceiveCoalescing(m_sock_handle, true);
    if (m_socketRecvBuffer == 0 || m_socketSendBuffer == 0)
        CHANNEL_LOG(2, "%s %d socket buffers not sized, fd[%d]\n", __FUNCTION__, __LINE__, m_sock_handle);
    else
        CHANNEL_LOG(4, "%s %d socket buffers fd[%d] send %d recv %d\n", __FUNCTION__, __LINE__, m_sock_handle,
                    m_socketSendBuffer, m_socketRecvBuffer);
}

void CPhonyTcpTransport::stopTimer() { m_recvTimer->stopTimer(); }

void CPhonyTcpTransport::close() {
    m_recvTimer->stopTimer();
    delete this;
}

class CPhonyTcpTransport::WriteScope {
public:
    explicit WriteScope(CPhonyTcpTransport* transport) : m_transport(transport), m_outer(t_writing) {
        t_writing = transport;
    }
    ~WriteScope() {
        t_writing = m_outer;
        // A call made from inside another call of the same transport (a
        // readable callback that takes its packets) leaves the batch to the
        // outer one.
        if (m_outer != m_transport) m_transport->flushOutgoing();
    }
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

private:
    CPhonyTcpTransport* m_transport;
    CPhonyTcpTransport* m_outer;
};

int CPhonyTcpTransport::send(Memory::CPacket& packet) {
    WriteScope scope(this);
    return m_engine->send(packet);
}

int CPhonyTcpTransport::sendv(Memory::CPacket* packets, int count, int* queued) {
    WriteScope scope(this);
    return m_engine->sendv(packets, count, queued);
}

int CPhonyTcpTransport::recv(Memory::CPacket& out, bool peek) {
    WriteScope scope(this);  // a read that reopens the window may send
    return m_engine->recv(out, peek);
}

void CPhonyTcpTransport::pop() {
    WriteScope scope(this);
    m_engine->pop();
}

void CPhonyTcpTransport::handleTimeout(uint64_t nowMs) {
    WriteScope scope(this);
    int timeout = 0;
    uint32_t now = static_cast<uint32_t>(nowMs);
    if (!m_engine->getNextClock(now, &timeout)) {
        CHANNEL_LOG(1, "%s %d get next clock failed!\n", __FUNCTION__, __LINE__);
        return;
    }
    m_engine->notifyClock(now);
    // The timer rests until the earliest time one of its engines is due.
    if (m_engine->getNextClock(now, &timeout))
        CPhonyTcpTimer::processDueBy(timeout > 0 ? nowMs + static_cast<uint64_t>(timeout) : nowMs);
}

namespace {
// The batch of the reading thread. Only a pointer is thread-local: a
// thread-local with a destructor would keep the library from unloading while
// the reactor thread lives; the reactor frees its batch when its loop ends.
thread_local RecvBatch* t_recvBatch = nullptr;
}  // namespace

void releaseThreadRecvBatch() {
    delete t_recvBatch;
    t_recvBatch = nullptr;
}

bool CPhonyTcpTransport::CRecvTimer::recvData(int /*fd*/) {
    if (t_recvBatch == nullptr) t_recvBatch = new RecvBatch;
    RecvBatch& batch = *t_recvBatch;
    CPhonyTcpTransport& transport = *m_transport;
    int fd = (*transport.m_socketPtr)->getFd();
    WriteScope scope(&transport);
    for (;;) {
        int got = vxplat::recvDatagrams(fd, batch.slots, kRecvBatch);
        if (got < 0) {
            int error = vxplat::WSAGetLastError();
            if (error == vxplat::WSAECONNREFUSED) transport.m_peerRefusals.fetch_add(1);
            if (error != vxplat::WSAEWOULDBLOCK)
                CHANNEL_LOG(1, "%s:%d, sock recv failed, act_len = %d, error %d\n", __FUNCTION__, __LINE__, got, error);
            break;
        }
        // The peer answers: the refusals before were stray.
        if (got > 0) transport.m_peerRefusals.store(0);
        for (int i = 0; i < got; ++i) {
            const vxplat::DatagramSlot& slot = batch.slots[i];
            if (slot.cut) {
                // Larger than any segment: dropped whole, never fed cut.
                transport.m_dropped.fetch_add(1);
                CHANNEL_LOG(2, "%s:%d, oversized datagram dropped\n", __FUNCTION__, __LINE__);
                continue;
            }
            vxplat::forEachDatagram(slot, [&](const char* data, int len) {
                if (transport.m_engine->notifyPacket(data, static_cast<uint32_t>(len))) return;
                // One refused datagram is dropped; the socket stays read.
                transport.m_dropped.fetch_add(1);
                CHANNEL_LOG(1, "%s %d notify packet failed!\n", __FUNCTION__, __LINE__);
            });
        }
        transport.flushOutgoing();
        if (got < kRecvBatch) break;
    }
    return true;
}

bool CPhonyTcpTransport::CRecvTimer::startTimer() {
    if (m_transport->m_socketPtr == nullptr) {
        CHANNEL_LOG(1, "m_transport->m_socketPtr is NULL!\n");
        return false;
    }
    int fd = (*m_transport->m_socketPtr)->getFd();
    FdHandler handler = FdHandler::fromMember<&CRecvTimer::recvData>(this);
    CPhonyTcpReactor* reactor = CPhonyTcpReactor::instance();
    CPhonyTcpTimer* timer = CPhonyTcpTimer::instance();
    if (reactor == nullptr || timer == nullptr) {
        CHANNEL_LOG(1, "%s %d the PTCP threads have been released (exit)\n", __FUNCTION__, __LINE__);
        return false;
    }
    if (reactor->registerHandler(fd, handler) != 0) {
        CHANNEL_LOG(1, "%s %d register fd[%d] with the reactor failed!\n", __FUNCTION__, __LINE__, fd);
        return false;
    }
    CPhonyTcpTimer::TimerProc tick = CPhonyTcpTimer::TimerProc::fromMember<&CPhonyTcpTransport::handleTimeout>(m_transport);
    if (!timer->attach(tick)) {
        // Without ticks nothing would be retransmitted or acknowledged late:
        // refuse the start instead.
        reactor->removeHandler(fd);
        return false;
    }
    m_started = true;
    return true;
}

void CPhonyTcpTransport::CRecvTimer::stopTimer() {
    // A transport that never started has nothing to leave (and must not
    // start the threads just to find that out).
    if (!m_started) return;
    m_started = false;
    // At exit the threads may already be released (and gone with their
    // handlers): nothing is left to leave then.
    CPhonyTcpReactor* reactor = CPhonyTcpReactor::instance();
    if (m_transport->m_socketPtr == nullptr) {
        CHANNEL_LOG(4, "m_transport->m_socketPtr is NULL!\n");
    } else if (reactor != nullptr) {
        reactor->removeHandler((*m_transport->m_socketPtr)->getFd());
    }
    CPhonyTcpTimer::TimerProc tick = CPhonyTcpTimer::TimerProc::fromMember<&CPhonyTcpTransport::handleTimeout>(m_transport);
    if (CPhonyTcpTimer* timer = CPhonyTcpTimer::instance()) timer->detach(tick);
}

// The engine's clock is the timer's (monotonic): its low 32 bits widen
// around the present.
void CPhonyTcpTransport::OnTcpTimerDue(CPhonyTcp* tcp, uint32_t dueMs) {
    (void)tcp;
    uint64_t now = Infra::monotonicMilliseconds();
    int32_t ahead = static_cast<int32_t>(dueMs - static_cast<uint32_t>(now));
    CPhonyTcpTimer::processDueBy(ahead > 0 ? now + static_cast<uint64_t>(ahead) : now);
}

void CPhonyTcpTransport::OnTcpConnected(CPhonyTcp* tcp) {
    if (tcp == m_engine && m_channel != nullptr) m_channel->onConnect(0);
}

// A segment the engine took stamps the channel's last receive when it carries
// data, and also when it carries none (an acknowledgement, a window probe)
// while the reader leaves bytes unread: the peer's own data (its answers to
// the keep-alives) then waits behind the window the reader keeps shut, and
// only its transport can still answer. With nothing unread the peer's data
// could come, so acknowledgements alone are silence (a peer whose answers to
// the keep-alives never come).
void CPhonyTcpTransport::OnTcpRecvReady(CPhonyTcp* tcp, bool newData) {
    if (tcp != m_engine || m_channel == nullptr) return;
    bool heard = newData;
    if (!heard) {
        uint32_t unread = 0;
        heard = m_engine->getOption(ptcpOptRcvBuffered, &unread) == 0 && unread > 0;
    }
    m_channel->onReadable(heard);
}

void CPhonyTcpTransport::OnTcpSendReady(CPhonyTcp* tcp) {
    if (tcp == m_engine && m_channel != nullptr) m_channel->onWritable();
}

void CPhonyTcpTransport::OnTcpClosed(CPhonyTcp* tcp, int error) {
    (void)error;
    if (tcp != m_engine || m_channel == nullptr) return;
    CHANNEL_LOG(2, "CPhonyTcpTransport::OnTcpClosed onException!\n");
    m_channel->onException(0);
}

int CPhonyTcpTransport::TcpWritePacket(CPhonyTcp* tcp, DAZEzaruz::IoVec* pieces, int count) {
    (void)tcp;
    // A lost send is repaired by the engine's retransmission.
    if (m_socketPtr == nullptr || count <= 0) return 0;
    vxplat::WSABUF bufs[4];
    if (count > 4) {
        CHANNEL_LOG(1, "%s %d segment of %d pieces dropped\n", __FUNCTION__, __LINE__, count);
        return 0;
    }
    for (int i = 0; i < count; ++i) bufs[i] = vxplat::WSABUF{static_cast<unsigned long>(pieces[i].len), pieces[i].data};
    // Called under the engine's lock: segments enter the batch in the order
    // the engine wrote them, whichever thread wrote them.
    Infra::CMutexGuard guard(m_outLock);
    m_out.add(bufs, static_cast<unsigned long>(count));
    if (t_writing != this || m_out.size() >= static_cast<size_t>(vxplat::kMaxDatagramBatch)) m_out.flush(m_sock_handle);
    return 0;
}

void CPhonyTcpTransport::flushOutgoing() {
    Infra::CMutexGuard guard(m_outLock);
    if (!m_out.empty()) m_out.flush(m_sock_handle);
}

}  // namespace Tou
}  // namespace Vornex
