#include "PTCP/PhonyTcpTransport.h"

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
      m_recvBuffer(new char[kRecvBufferBytes]),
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
        default:
            break;
    }
    CHANNEL_LOG(1, "%s %d option[%d] is not support!\n", __FUNCTION__, __LINE__, option);
    return -1;
}

void CPhonyTcpTransport::stopTimer() { m_recvTimer->stopTimer(); }

void CPhonyTcpTransport::close() {
    m_recvTimer->stopTimer();
    delete this;
}

void CPhonyTcpTransport::handleTimeout(uint64_t nowMs) {
    int timeout = 0;
    uint32_t now = static_cast<uint32_t>(nowMs);
    if (!m_engine->getNextClock(now, &timeout)) {
        CHANNEL_LOG(1, "%s %d get next clock failed!\n", __FUNCTION__, __LINE__);
        return;
    }
    m_engine->notifyClock(now);
}

bool CPhonyTcpTransport::CRecvTimer::recvData(int /*fd*/) {
    Socket& socket = **m_transport->m_socketPtr;
    for (;;) {
        int got = socket.recv(m_transport->m_recvBuffer.get(), kRecvBufferBytes, 0);
        if (got == 0) return true;
        if (got < 0) {
            if (DAZEzaruz::sockLastError(socket.getFd()) == vxplat::WSAEMSGSIZE) {
                // Larger than any segment: dropped whole, never fed cut.
                m_transport->m_dropped.fetch_add(1);
                CHANNEL_LOG(2, "%s:%d, oversized datagram dropped\n", __FUNCTION__, __LINE__);
                continue;
            }
            CHANNEL_LOG(1, "%s:%d, sock recv failed, act_len = %d\n", __FUNCTION__, __LINE__, got);
            return true;
        }
        if (!m_transport->m_engine->notifyPacket(m_transport->m_recvBuffer.get(), static_cast<uint32_t>(got))) {
            // One refused datagram is dropped; the socket stays read.
            m_transport->m_dropped.fetch_add(1);
            CHANNEL_LOG(1, "%s %d notify packet failed!\n", __FUNCTION__, __LINE__);
        }
    }
}

bool CPhonyTcpTransport::CRecvTimer::startTimer() {
    if (m_transport->m_socketPtr == nullptr) {
        CHANNEL_LOG(1, "m_transport->m_socketPtr is NULL!\n");
        return false;
    }
    int fd = (*m_transport->m_socketPtr)->getFd();
    FdHandler handler = FdHandler::fromMember<&CRecvTimer::recvData>(this);
    if (CPhonyTcpReactor::instance()->registerHandler(fd, handler) != 0) {
        CHANNEL_LOG(1, "%s %d register fd[%d] with the reactor failed!\n", __FUNCTION__, __LINE__, fd);
        return false;
    }
    CPhonyTcpTimer::TimerProc tick = CPhonyTcpTimer::TimerProc::fromMember<&CPhonyTcpTransport::handleTimeout>(m_transport);
    if (!CPhonyTcpTimer::instance()->attach(tick)) {
        // Without ticks nothing would be retransmitted or acknowledged late:
        // refuse the start instead.
        CPhonyTcpReactor::instance()->removeHandler(fd);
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
    if (m_transport->m_socketPtr != nullptr) {
        CPhonyTcpReactor::instance()->removeHandler((*m_transport->m_socketPtr)->getFd());
    } else {
        CHANNEL_LOG(4, "m_transport->m_socketPtr is NULL!\n");
    }
    CPhonyTcpTimer::TimerProc tick = CPhonyTcpTimer::TimerProc::fromMember<&CPhonyTcpTransport::handleTimeout>(m_transport);
    CPhonyTcpTimer::instance()->detach(tick);
}

void CPhonyTcpTransport::OnTcpConnected(CPhonyTcp* tcp) {
    if (tcp == m_engine && m_channel != nullptr) m_channel->onConnect(0);
}

void CPhonyTcpTransport::OnTcpRecvReady(CPhonyTcp* tcp, bool newData) {
    if (tcp == m_engine && m_channel != nullptr) m_channel->onReadable(newData);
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
    if (m_socketPtr != nullptr) (*m_socketPtr)->sendv(pieces, count, 0);
    return 0;
}

}  // namespace Tou
}  // namespace Vornex
