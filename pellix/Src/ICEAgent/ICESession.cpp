#include "ICEAgent/ICESession.h"

#include "ICEAgent/ICELog.h"
#include "StunClient/SCLink.h"
#include "StunPro/StunMsg.h"

#include <cstdio>
#include <cstring>

namespace Vornex {
namespace DAZEzaruz {

namespace {
const char* kSendFailText = "<ICE> send message fail, dos or socket close?\n";
}

CICESession::CICESession(const char* peerIp, int port, int startIndex,
                         const Memory::SharedPtr<Socket>& socket,
                         const Memory::SharedPtr<CSCLink>& link, unsigned timeoutMs, bool invert,
                         unsigned staggerMs, uint64_t createdMs)
    : m_remote(peerIp, static_cast<unsigned short>(port)),
      m_peerIp(peerIp),
      m_port(port),
      m_startIndex(startIndex),
      m_state(kNew),
      m_haveLocal(false),
      m_socket(socket),
      m_link(link),
      m_created(createdMs),
      m_timeout(timeoutMs),
      m_invert(invert) {
    std::memset(m_transactionId, 0, sizeof(m_transactionId));
    m_lastSend = createdMs + static_cast<uint64_t>(staggerMs) * startIndex - m_timeout / 10;
}

bool CICESession::heartbeat(uint64_t now) {
    bool running = true;
    switch (m_state) {
    case kNew:
    case 1:
        if (now > m_lastSend + m_timeout / 10) sendSyn(now);
        break;
    case kSynSent:
        if (now > m_lastSend + m_timeout / 2) sendSyn(now);
        break;
    case kSynReceived:
        sendAnswers(true);
        m_state = kSynAckSent;
        break;
    case kSynAckReceived:
        sendAnswers(false);
        m_state = kConnected;
        break;
    case kAckReceived:
        m_state = kConnected;
        break;
    case kSynAckSent:
        break;
    default:
        m_state = kFinished;
        running = false;
        break;
    }
    if (now > m_created + m_timeout && m_state != kFinished) m_state = kTimedOut;
    return running;
}

void CICESession::sendSyn(uint64_t now) {
    // The SYN tells the peer the address under which we reach it.
    if (m_link->sendContrRequest(m_remote, m_transactionId, m_invert, m_peerIp.c_str(), m_port) < 0) {
        ICE_LOG(kIceLogError, "%s", kSendFailText);
        m_state = kSendFailed;
        return;
    }
    m_state = kSynSent;
    m_lastSend = now;
}

// SYN-ACKs carry the transaction id of the SYN they answer and the address
// the SYN came from (that is where the peer is reached); ACKs carry the
// SYN-ACK's id. A failed answer is logged but ends nothing: another copy or
// the peer's repeat may still get through.
void CICESession::sendAnswers(bool synAck) {
    char remoteIp[64];
    std::snprintf(remoteIp, sizeof(remoteIp), "%s", m_remote.getIp() ? m_remote.getIp() : "");
    int remotePort = m_remote.getPort();
    for (int i = 0; i < kAnswerRepeats; ++i) {
        m_link->setTransactionId(m_transactionId, sizeof(m_transactionId));
        int rc = synAck ? m_link->sendContrAddrResponse(m_remote, m_invert, remoteIp, remotePort)
                        : m_link->sendContrResponse(m_remote, m_invert);
        if (rc < 0) ICE_LOG(kIceLogError, "%s", kSendFailText);
    }
}

void CICESession::onMessage(const CStunMSG& msg, const Address& sender) {
    const unsigned char* const* attrs = msg.getAttributes();
    bool hasSource = attrs[stunSlotSourceAddress] != nullptr;
    // A session that has ended stays ended: a late answer must not revive it.
    bool ended = m_state == kTimedOut || m_state == kFinished || m_state == kSendFailed;

    if (msg.getType() == stunBindingSuccessResponse) {
        if (ended) return;
        if (hasSource) {                                   // SYN-ACK
            // A session already in an exchange with one peer address keeps
            // it: taking a SYN-ACK from another of the peer's sockets would
            // leave this end on one path and the peer on another.
            bool engaged = m_state == kSynReceived || m_state == kSynAckSent || m_state == kSynAckReceived;
            if (engaged && !(sender == m_remote)) return;
            Address local;
            if (m_link->getLocalAddr(attrs, local) != 0) return;
            msg.getMessageId(m_transactionId);
            m_remote = sender;
            m_local = local;
            m_haveLocal = true;
            m_state = m_state == kSynAckReceived ? kConnected : kSynAckReceived;
        } else if (attrs[stunSlotIceControlled] != nullptr) {  // ACK
            // Only the peer we answered can confirm our SYN-ACKs, and only
            // once they are out: any other ACK would report a path that no
            // one confirmed.
            if (m_state != kSynAckSent || !(sender == m_remote)) return;
            msg.getMessageId(m_transactionId);
            m_state = kAckReceived;
        }
        return;
    }
    if (msg.getMethod() != 1) {
        ICE_LOG(kIceLogWarn, "<ICE> recv unknown message! drop it\n");
        return;
    }
    if (!hasSource || attrs[stunSlotIceControlling] == nullptr) return;
    // A SYN.
    msg.getMessageId(m_transactionId);
    // Our SYN-ACKs did not arrive and the peer asks again: answer again.
    if (m_state == kSynAckSent && sender == m_remote) {
        m_state = kSynReceived;
        return;
    }
    if (m_state > kSynSent) return;
    Address local;
    if (m_link->getLocalAddr(attrs, local) != 0) return;
    m_state = kSynReceived;
    m_local = local;
    m_haveLocal = true;
    m_remote = sender;
}

void CICESession::onData(const Address& sender) {
    if (m_state == kSynAckSent && sender == m_remote) m_state = kAckReceived;
}

void CICESession::stop() {
    if (m_state <= kSynSent) m_state = kFinished;
}

bool CICESession::getConnInfo(ConnInfo* out) {
    out->fd = getFd();
    const char* localIp = m_local.getIp();
    if (!m_haveLocal || localIp == nullptr) {
        ICE_LOG(kIceLogError, "m_addr.getIP() is NULL\n");
        return false;
    }
    const char* remoteIp = m_remote.getIp();
    if (remoteIp == nullptr) {
        ICE_LOG(kIceLogError, "m_remote.getIP() is NULL\n");
        return false;
    }
    std::snprintf(out->local.ip, sizeof(out->local.ip), "%s", localIp);
    out->local.port = m_local.getPort();
    std::snprintf(out->remote.ip, sizeof(out->remote.ip), "%s", remoteIp);
    out->remote.port = m_remote.getPort();
    ICE_LOG(kIceLogWarn, "ConnInfo:fd[%d], lca port[%d], rca port[%d]\n", out->fd, out->local.port,
            out->remote.port);
    return true;
}

int CICESession::getFd() const {
    return m_socket.get() ? m_socket->getFd() : -1;
}

}  // namespace DAZEzaruz
}  // namespace Vornex
