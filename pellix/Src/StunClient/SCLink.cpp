/*
 * Sends STUN binding requests and responses for ICE and reads address attributes out of parsed
 * messages. The sendContr methods need the socket from init and the ids from the setters; each
 * builds a message that sendOnLink splits into pieces and sendMsg joins into one datagram. sendMsg
 * takes its socket as an argument and so does not depend on init. The address readers use no state
 * of the link and write only to the caller's result.
 */
#include "StunClient/SCLink.h"

#include <cstring>

#include "Net/NetLog.h"

namespace Vornex {
namespace DAZEzaruz {

namespace {

sockaddr_in sourceAddress(const char* ip, int port)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(ip != nullptr ? ip : "");
    // Only the low 16 bits of port are kept, in network order.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

const sockaddr* asSockaddr(const sockaddr_in& addr)
{
    // The result points into addr, so callers keep the address in a named local while it is used.
    return reinterpret_cast<const sockaddr*>(&addr);
}

}  // namespace

CSCLink::CSCLink()
{
    std::memset(m_ids, 0, sizeof m_ids);
}

CSCLink::~CSCLink() = default;

void CSCLink::init(int fd)
{
    m_socket = Memory::SharedPtr<Socket>(new Socket(fd, false));
}

void CSCLink::setIceId(const unsigned char id[8])
{
    // The ICE id lies behind the 12 transaction id bytes, at offsets 12 to 19, so setting one id
    // leaves the other alone.
    std::memcpy(m_ids + kStunTransactionIdSize, id, 8);
}

void CSCLink::setTransactionId(const unsigned char* tid, int length)
{
    // Without usable input the earlier id stays in place.
    if (tid == nullptr || length <= 0) {
        return;
    }
    // A length of 16 copies 12 bytes, which keeps the ICE id behind them intact. A length of 8
    // replaces the first 8 and leaves the other 4 as they were.
    std::memcpy(m_ids, tid, length < kStunTransactionIdSize ? length : kStunTransactionIdSize);
}

int CSCLink::sendMsg(const IoVec* pieces, int count, const Address& destination, Socket& socket, int invert)
{
    char datagram[kDatagramSize];
    int total = 0;
    for (int i = 0; i < count; ++i) {
        uint64_t length = pieces[i].len & 0xFFFFFFFFu;
        // Compared with the room left, so total cannot pass kDatagramSize. With 2000 bytes
        // gathered, a piece of 49 is refused and nothing is sent.
        if (length > static_cast<uint64_t>(kDatagramSize - total)) {
            return -1;
        }
        std::memcpy(datagram + total, pieces[i].data, length);
        total += static_cast<int>(length);
    }
    // Only the value 1 inverts, turning 0x01 into 0xFE. The local copy is changed, not the
    // caller's pieces.
    if (invert == 1) {
        for (int i = 0; i < total; ++i) {
            datagram[i] = static_cast<char>(~datagram[i]);
        }
    }
    return socket.sendTo(datagram, total, destination);
}

// Shared by the three deal methods, which differ in slot and log text. They fill the same fields
// of out, so a later call replaces an earlier result; on failure out is untouched.
int CSCLink::dealAddress(const unsigned char* attr, StunResult* out, const Socket& socket, const char* errorText)
{
    StunAddress address;
    if (!stunDecodeAddress(attr, nullptr, address)) {
        return -1;
    }
    if (address.ipv6) {
        DAZ_LOG(kNetLogError, "%s", errorText);
        return -1;
    }
    std::strncpy(out->mappedIp, address.ip, sizeof out->mappedIp - 1);
    // strncpy writes no terminator when the text fills the space it is given.
    out->mappedIp[sizeof out->mappedIp - 1] = '\0';
    out->mappedPort = address.port;
    out->fd = socket.getFd();
    return 0;
}

int CSCLink::dealMappedAddress(const unsigned char* const* attributes, StunResult* out, const Socket& socket)
{
    return dealAddress(attributes[stunSlotMappedAddress], out, socket,
                       "CStunClient::dealMappedAddress inet_ntop error!\n");
}

int CSCLink::dealSouceAddress(const unsigned char* const* attributes, StunResult* out, const Socket& socket)
{
    return dealAddress(attributes[stunSlotSourceAddress], out, socket,
                       "CStunClient::dealSouceAddress inet_ntop error!\n");
}

int CSCLink::dealChangedAddress(const unsigned char* const* attributes, StunResult* out, const Socket& socket)
{
    return dealAddress(attributes[stunSlotChangedAddress], out, socket,
                       "CStunClient::dealChangedAddress inet_ntop error!\n");
}

int CSCLink::getLocalAddr(const unsigned char* const* attributes, Address& out)
{
    StunAddress address;
    if (!stunDecodeAddress(attributes[stunSlotSourceAddress], nullptr, address)) {
        return -1;
    }
    if (address.ipv6) {
        DAZ_LOG(kNetLogError, "CStunClient::getLocalAddr inet_ntop error!\n");
        return -1;
    }
    out.setIp(address.ip);
    out.setPort(static_cast<unsigned short>(address.port));
    return 0;
}

int CSCLink::sendOnLink(CStunMSG& msg, const Address& peer, int invert, const char* errorText)
{
    IoVec* pieces = nullptr;
    int count = 0;
    // The order matters: the socket is tested before it is dereferenced, and the pieces are filled
    // before they are sent. A send result of 0 (try again) counts as success.
    if (!m_socket || !msg.toIOVec(&pieces, &count) || sendMsg(pieces, count, peer, *m_socket, invert) < 0) {
        DAZ_LOG(kNetLogError, "%s", errorText);
        return -1;
    }
    return 0;
}

int CSCLink::sendContrRequest(const Address& peer, unsigned char tidOut[kStunTransactionIdSize], int invert,
                              const char* ip, int port)
{
    CStunMSG msg;
    msg.createBindingRequest();
    // The new id is handed out before sending, so tidOut is filled even if the send fails.
    msg.getMessageId(tidOut);
    msg.addIceControlling(getIceId());
    sockaddr_in source = sourceAddress(ip, port);
    msg.addSourceAddress(asSockaddr(source));
    return sendOnLink(msg, peer, invert, "<ICE>CSCLink::sendContrRequest: send error!\n");
}

int CSCLink::sendContrAddrResponse(const Address& peer, int invert, const char* ip, int port)
{
    CStunMSG msg;
    // Answers the id last stored by setTransactionId, which must therefore be that of the request
    // being answered.
    msg.createBindingResponse(getTransactionId());
    msg.addIceControlled(getIceId());
    sockaddr_in source = sourceAddress(ip, port);
    msg.addSourceAddress(asSockaddr(source));
    return sendOnLink(msg, peer, invert, "<ICE>CSCLink::sendContrAddrResponse: send error!\n");
}

int CSCLink::sendContrResponse(const Address& peer, int invert)
{
    CStunMSG msg;
    msg.createBindingResponse(getTransactionId());
    msg.addIceControlled(getIceId());
    return sendOnLink(msg, peer, invert, "<ICE>CSCLink::sendContrResponse: send error!\n");
}

}  // namespace DAZEzaruz
}  // namespace Vornex
