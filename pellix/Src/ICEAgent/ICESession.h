// One punch session of an ICE agent: one local socket and one guessed or
// listed peer address. Sends SYNs on a schedule, answers a SYN with SYN-ACKs
// and a SYN-ACK with ACKs, and ends connected, timed out or failed. Both
// peers run the same code; whichever message arrives first decides who answers.
#pragma once

#include "ICEAgent/ICETypes.h"
#include "Memory/SharedPtr.h"
#include "Net/Address.h"
#include "Net/Socket.h"

#include <cstdint>
#include <string>

namespace Vornex {
namespace DAZEzaruz {

class CSCLink;
class CStunMSG;

class CICESession {
public:
    enum State {
        kNew = 0,
        kSynSent = 2,
        kSynReceived = 3,
        kSynAckReceived = 4,
        kAckReceived = 5,
        kConnected = 6,
        kTimedOut = 7,
        kFinished = 8,
        kSendFailed = 9,
        // The SYN-ACKs went out; the path counts only once the peer's ACK
        // (or its first data) shows that they arrived.
        kSynAckSent = 10,
    };

    enum { kAnswerRepeats = 5 };

    // The first SYN goes out at created + startIndex * staggerMs.
    CICESession(const char* peerIp, int port, int startIndex,
                const Memory::SharedPtr<Socket>& socket, const Memory::SharedPtr<CSCLink>& link,
                unsigned timeoutMs, bool invert, unsigned staggerMs, uint64_t createdMs);

    // One tick; false once the session has finished.
    bool heartbeat(uint64_t now);
    // A received punch message whose id the agent has checked.
    void onMessage(const CStunMSG& msg, const Address& sender);
    // A datagram from the peer that is no punch message: the peer has taken
    // the path into use, which answers our SYN-ACKs as an ACK would.
    void onData(const Address& sender);
    // A session that has not heard from the peer ends.
    void stop();
    // The established path; false (only fd filled) without both addresses.
    bool getConnInfo(ConnInfo* out);
    int getFd() const;

    int getState() const { return m_state; }
    void setState(int state) { m_state = state; }
    const Address& getRemote() const { return m_remote; }

private:
    void sendSyn(uint64_t now);
    void sendAnswers(bool synAck);

    Address m_local;         // this side's address as the peer sent to it
    Address m_remote;
    std::string m_peerIp;
    int m_port;
    unsigned char m_transactionId[12];
    int m_startIndex;
    int m_state;
    bool m_haveLocal;        // a SOURCE-ADDRESS told us our address on the path
    Memory::SharedPtr<Socket> m_socket;
    Memory::SharedPtr<CSCLink> m_link;
    uint64_t m_created;
    uint64_t m_lastSend;
    uint64_t m_timeout;
    bool m_invert;
};

}  // namespace DAZEzaruz
}  // namespace Vornex
