#pragma once
// CSCLink: the per-socket sending object that the STUN client and the ICE
// agent share. It gathers a built message into one datagram (optionally
// inverting every byte), sends it, reads address attributes into text, and
// builds the three punch messages of the ICE session.
#include "Memory/SharedPtr.h"
#include "Net/Address.h"
#include "Net/IoVec.h"
#include "Net/Socket.h"
#include "StunClient/StunResult.h"
#include "StunPro/StunMsg.h"

namespace Vornex {
namespace DAZEzaruz {

class CSCLink {
public:
    // The largest datagram a link assembles.
    static const int kDatagramSize = 2048;

    CSCLink();
    virtual ~CSCLink();

    // Wraps fd (without owning it) as the link's socket for the punch messages.
    void init(int fd);
    void setIceId(const unsigned char id[8]);
    // The transaction id that the responses answer (at most 12 bytes are kept).
    void setTransactionId(const unsigned char* tid, int length);
    const unsigned char* getIceId() const { return m_ids + kStunTransactionIdSize; }
    const unsigned char* getTransactionId() const { return m_ids; }
    const Memory::SharedPtr<Socket>& getSocket() const { return m_socket; }

    // Gathers the pieces into one datagram and sends it to destination: the
    // send's result (bytes, 0 for try-again, -1), or -1 when the pieces do not
    // fit one datagram.
    int sendMsg(const IoVec* pieces, int count, const Address& destination, Socket& socket, int invert);

    // MAPPED-ADDRESS, SOURCE-ADDRESS or CHANGED-ADDRESS of a parsed message into
    // out (text, port, socket's handle): 0, or -1 when missing, malformed or IPv6.
    int dealMappedAddress(const unsigned char* const* attributes, StunResult* out, const Socket& socket);
    int dealSouceAddress(const unsigned char* const* attributes, StunResult* out, const Socket& socket);
    int dealChangedAddress(const unsigned char* const* attributes, StunResult* out, const Socket& socket);
    // SOURCE-ADDRESS into an Address: 0 or -1.
    int getLocalAddr(const unsigned char* const* attributes, Address& out);

    // The punch messages, sent on the link's socket: 0, or -1 when the send fails.
    int sendContrRequest(const Address& peer, unsigned char tidOut[kStunTransactionIdSize], int invert,
                         const char* ip, int port);
    int sendContrAddrResponse(const Address& peer, int invert, const char* ip, int port);
    int sendContrResponse(const Address& peer, int invert);

private:
    int dealAddress(const unsigned char* attr, StunResult* out, const Socket& socket, const char* errorText);
    int sendOnLink(CStunMSG& msg, const Address& peer, int invert, const char* errorText);

    // The transaction id being answered (12 bytes), then the local ICE id (8 bytes).
    unsigned char m_ids[kStunTransactionIdSize + 8];
    Memory::SharedPtr<Socket> m_socket;
};

}  // namespace DAZEzaruz
}  // namespace Vornex
