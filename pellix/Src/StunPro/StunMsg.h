#pragma once
// STUN messages (20-byte header with the magic cookie, TLV attributes padded to
// 4 bytes). A built message is a list of separately allocated pieces, sent with
// one gather call; a parsed message only points into the caller's buffer.
#include <cstdint>

#include "Net/IoVec.h"
#include "platform/winsock.h"

namespace Vornex {
namespace DAZEzaruz {

enum StunMsgType : uint16_t {
    stunBindingRequest = 0x0001,
    stunBindingSuccessResponse = 0x0101,
    stunBindingErrorResponse = 0x0111,
    turnAllocateRequest = 0x0003,
    turnRefreshRequest = 0x0004,
    turnCreatePermissionRequest = 0x0008,
    turnConnectRequest = 0x000A,
    turnConnectionBindRequest = 0x000B,
};

enum StunAttrType : uint16_t {
    stunAttrMappedAddress = 0x0001,
    stunAttrResponseAddress = 0x0002,
    stunAttrChangeRequest = 0x0003,
    stunAttrSourceAddress = 0x0004,
    stunAttrChangedAddress = 0x0005,
    stunAttrUsername = 0x0006,
    stunAttrMessageIntegrity = 0x0008,
    stunAttrErrorCode = 0x0009,
    stunAttrUnknownAttributes = 0x000A,
    stunAttrChannelNumber = 0x000C,
    stunAttrLifetime = 0x000D,
    stunAttrXorPeerAddress = 0x0012,
    stunAttrData = 0x0013,
    stunAttrRealm = 0x0014,
    stunAttrNonce = 0x0015,
    stunAttrXorRelayedAddress = 0x0016,
    stunAttrRequestedAddressFamily = 0x0017,
    stunAttrEvenPort = 0x0018,
    stunAttrRequestedTransport = 0x0019,
    stunAttrDontFragment = 0x001A,
    stunAttrXorMappedAddress = 0x0020,
    stunAttrReservationToken = 0x0022,
    stunAttrConnectionId = 0x002A,
    stunAttrSoftware = 0x8022,
    stunAttrAlternateServer = 0x8023,
    stunAttrFingerprint = 0x8028,
    stunAttrIceControlled = 0x8029,
    stunAttrIceControlling = 0x802A,
};

// Index into the slot table of getAttributes(): the header, then one slot per
// attribute kind (five for XOR-PEER-ADDRESS), then the overflow marker.
enum StunSlot {
    stunSlotHeader = 0,
    stunSlotMappedAddress,
    stunSlotResponseAddress,
    stunSlotXorMappedAddress,
    stunSlotAlternateServer,
    stunSlotNonce,
    stunSlotRealm,
    stunSlotUsername,
    stunSlotErrorCode,
    stunSlotUnknownAttributes,
    stunSlotMessageIntegrity,
    stunSlotFingerprint,
    stunSlotSoftware,
    stunSlotChannelNumber,
    stunSlotLifetime,
    stunSlotXorPeerAddress,  // first of five
    stunSlotData = stunSlotXorPeerAddress + 5,
    stunSlotXorRelayedAddress,
    stunSlotEvenPort,
    stunSlotRequestedTransport,
    stunSlotDontFragment,
    stunSlotReservationToken,
    stunSlotRequestedAddressFamily,
    stunSlotConnectionId,
    stunSlotIceControlled,
    stunSlotIceControlling,
    stunSlotSourceAddress,
    stunSlotChangedAddress,
    stunSlotChangeRequest,
    stunSlotXorPeerOverflow,  // set when a parse met more than five XOR-PEER-ADDRESS
    stunSlotCount
};

const uint32_t kStunMagicCookie = 0x2112A442;
const int kStunHeaderSize = 20;
const int kStunTransactionIdSize = 12;
const int kStunAttrHeaderSize = 4;
const int kStunMaxPieces = 256;

// An address read from an address attribute. IPv4 only gets a text: an IPv6
// value sets the flag and leaves the text empty.
struct StunAddress {
    bool ipv6;
    char ip[64];
    int port;
};

// Value length of an attribute (its length field, without padding).
inline int stunAttrLength(const unsigned char* attr)
{
    return (attr[2] << 8) | attr[3];
}

// Value of an attribute when it is present and holds at least minLength bytes,
// else null. Every reader goes through this, so none reads past the attribute.
const unsigned char* stunAttrValue(const unsigned char* attr, int minLength);

// Decodes MAPPED-ADDRESS-style values (0, family, port, address). With xorKey
// (the 4 cookie bytes followed by the 12-byte transaction id) port and address
// are un-XORed as RFC 5389 does for its XOR attributes. False when the attribute
// is missing, shorter than its family's address, or of unknown family.
bool stunDecodeAddress(const unsigned char* attr, const unsigned char* xorKey, StunAddress& out);

class CStunMSG {
public:
    CStunMSG();
    ~CStunMSG();
    CStunMSG(const CStunMSG&) = delete;
    CStunMSG& operator=(const CStunMSG&) = delete;

    // Building.
    int createMsg(uint16_t type);
    int createBindingRequest();
    int createBindingResponse(const unsigned char tid[kStunTransactionIdSize]);
    int createAllocateRequest();
    int createRefreshRequest();
    int createCreatePermissionRequest();
    int createConnectRequest();
    int createConnectionBindRequest();

    // Attribute writers: 0, or -1 with nothing added.
    int addMappedAddress(const sockaddr* addr);
    int addSourceAddress(const sockaddr* addr);
    int addResponseAddress(const sockaddr* addr);
    int addChangeRequest(uint16_t first, uint16_t second);
    int addUsername(const char* text, int length);
    int addNonce(const char* text, int length);
    int addRealm(const char* text, int length);
    int addSoftware(const char* text, int length);
    int addMessageIntegrity(const unsigned char* hmac20);
    int addErrorCode(int code, const char* reason, int length);
    int addLifetime(uint32_t seconds);
    int addConnectionId(uint32_t id);
    int addRequestedTransport(uint32_t protocol);
    int addRequestedAddressFamily(uint32_t family);
    int addXorPeerAddress(const sockaddr* addr);
    int addIceControlled(const unsigned char id[8]);
    int addIceControlling(const unsigned char id[8]);

    bool toIOVec(IoVec** table, int* count);

    // Parsing and reading.
    int parseMsg(const unsigned char* buf, int size);
    const unsigned char* const* getAttributes() const { return m_slots; }
    int getMessageId(unsigned char dst[kStunTransactionIdSize]) const;
    uint16_t getType() const;
    uint16_t getMethod() const;
    bool isErrorResponse() const;
    int getTotalLength() const;
    bool isBorrowed() const { return m_borrowed; }
    int getPieceCount() const { return m_pieceCount; }

    int getErrorCode() const;
    void printErrorInfo() const;
    // Copies the NONCE value; false without NONCE or when it does not fit dstSize.
    bool getNonce(unsigned char* dst, int dstSize, int* length) const;
    bool getTurnPeer(StunAddress& out) const;
    bool getRelayedAddress(StunAddress& out) const;
    bool getConnId(uint32_t& out) const;

private:
    void release();
    unsigned char* header() const;
    int appendPiece(unsigned char* piece, int size, int slot);
    unsigned char* newAttribute(uint16_t type, int valueLength, int lengthField, int* size);
    int addAttribute(uint16_t type, const void* value, int valueLength, int slot);
    int addAddress(uint16_t type, const sockaddr* addr, bool xored, int slot);
    int addText(uint16_t type, const char* text, int length, int limit, int slot);
    int addWord(uint16_t type, uint32_t value, int slot);
    bool decodeXorSlot(int slot, StunAddress& out) const;

    bool m_borrowed;
    int m_pieceCount;
    const unsigned char* m_slots[stunSlotCount];
    IoVec m_pieces[kStunMaxPieces];
};

}  // namespace DAZEzaruz
}  // namespace Vornex
