/*
 * Builds and parses STUN and TURN messages around one slot table that points at the header and at
 * the attributes by kind. When building, a create method allocates the header and each add method
 * passes through addAttribute or newAttribute to appendPiece, which stores the piece and updates
 * the length in the header. When parsing, parseMsg fills the same slots with pointers into the
 * received buffer, so the getters serve both kinds. m_borrowed tells the two apart: it decides
 * whether release frees the pieces, and it blocks adding to or sending a parsed message.
 */
#include "StunPro/StunMsg.h"

#include <cstring>
#include <new>

#include "Net/Address.h"
#include "Net/NetLog.h"
#include "Net/Socket.h"
#include "StunPro/StunBytes.h"

namespace Vornex {
namespace DAZEzaruz {

namespace {

const int kMaxUsernameLength = 512;
const int kMaxTextLength = 763;
// The largest value the 16-bit length field of the header can hold.
const int kMaxMessageLength = 0xFFFF;

int padded(int length)
{
    // Rounds up to a multiple of 4: 5 gives 8, 8 stays 8 and 0 stays 0.
    return (length + 3) & ~3;
}

// Unknown types give -1, and no attribute maps to 0 because that slot holds the header. Callers
// can therefore test for a slot above zero.
int slotOfType(uint16_t type)
{
    switch (type) {
    case stunAttrMappedAddress: return stunSlotMappedAddress;
    case stunAttrResponseAddress: return stunSlotResponseAddress;
    case stunAttrXorMappedAddress: return stunSlotXorMappedAddress;
    case stunAttrAlternateServer: return stunSlotAlternateServer;
    case stunAttrNonce: return stunSlotNonce;
    case stunAttrRealm: return stunSlotRealm;
    case stunAttrUsername: return stunSlotUsername;
    case stunAttrErrorCode: return stunSlotErrorCode;
    case stunAttrUnknownAttributes: return stunSlotUnknownAttributes;
    case stunAttrMessageIntegrity: return stunSlotMessageIntegrity;
    case stunAttrFingerprint: return stunSlotFingerprint;
    case stunAttrSoftware: return stunSlotSoftware;
    case stunAttrChannelNumber: return stunSlotChannelNumber;
    case stunAttrLifetime: return stunSlotLifetime;
    case stunAttrXorPeerAddress: return stunSlotXorPeerAddress;
    case stunAttrData: return stunSlotData;
    case stunAttrXorRelayedAddress: return stunSlotXorRelayedAddress;
    case stunAttrEvenPort: return stunSlotEvenPort;
    case stunAttrRequestedTransport: return stunSlotRequestedTransport;
    case stunAttrDontFragment: return stunSlotDontFragment;
    case stunAttrReservationToken: return stunSlotReservationToken;
    case stunAttrRequestedAddressFamily: return stunSlotRequestedAddressFamily;
    case stunAttrConnectionId: return stunSlotConnectionId;
    case stunAttrIceControlled: return stunSlotIceControlled;
    case stunAttrIceControlling: return stunSlotIceControlling;
    case stunAttrSourceAddress: return stunSlotSourceAddress;
    case stunAttrChangedAddress: return stunSlotChangedAddress;
    case stunAttrChangeRequest: return stunSlotChangeRequest;
    default: return -1;
    }
}

// Attribute writers accept IPv4 only; null or another family gives null here and makes the add
// method fail.
const sockaddr_in* asIpv4(const sockaddr* addr)
{
    if (addr == nullptr || addr->sa_family != AF_INET) {
        return nullptr;
    }
    return reinterpret_cast<const sockaddr_in*>(addr);
}

}  // namespace

const unsigned char* stunAttrValue(const unsigned char* attr, int minLength)
{
    // This trusts the length field of the attribute. That holds for parsed messages because
    // parseMsg rejects an attribute that runs past the message.
    if (attr == nullptr || stunAttrLength(attr) < minLength) {
        return nullptr;
    }
    return attr + kStunAttrHeaderSize;
}

bool stunDecodeAddress(const unsigned char* attr, const unsigned char* xorKey, StunAddress& out)
{
    const unsigned char* value = stunAttrValue(attr, 4);
    if (value == nullptr) {
        return false;
    }
    // Family 1 has a 4-byte address and family 2 a 16-byte one; any other family gives 0 and is
    // refused. Until all checks have passed, out is left untouched.
    int addressLength = value[1] == 1 ? 4 : value[1] == 2 ? 16 : 0;
    if (addressLength == 0 || stunAttrLength(attr) < 4 + addressLength) {
        return false;
    }
    unsigned char address[16];
    std::memcpy(address, value + 4, addressLength);
    uint16_t port = stunGet16(value + 2);
    if (xorKey != nullptr) {
        // The port uses the first two key bytes and the address starts again at the first. With
        // the usual cookie, a received port 0x3326 becomes 0x1234, and address bytes E1 12 A6 43
        // become 192.0.2.1. An IPv6 address uses all 16 key bytes.
        port ^= stunGet16(xorKey);
        for (int i = 0; i < addressLength; ++i) {
            address[i] ^= xorKey[i];
        }
    }
    out.port = port;
    out.ipv6 = addressLength == 16;
    out.ip[0] = '\0';
    if (!out.ipv6) {
        ipv4ToString(AF_INET, address, out.ip, sizeof out.ip);
    }
    return true;
}

// A new message has no header, so the add methods return -1 until one of the create methods has
// succeeded.
CStunMSG::CStunMSG() : m_borrowed(false), m_pieceCount(0)
{
    std::memset(m_slots, 0, sizeof m_slots);
    std::memset(m_pieces, 0, sizeof m_pieces);
}

CStunMSG::~CStunMSG()
{
    release();
}

// Returns the object to its empty state for reuse. Slots of a built message point into its pieces,
// so they are cleared together with them.
void CStunMSG::release()
{
    if (!m_borrowed) {
        for (int i = 0; i < m_pieceCount; ++i) {
            delete[] reinterpret_cast<unsigned char*>(m_pieces[i].data);
        }
    }
    m_borrowed = false;
    m_pieceCount = 0;
    std::memset(m_slots, 0, sizeof m_slots);
    std::memset(m_pieces, 0, sizeof m_pieces);
}

unsigned char* CStunMSG::header() const
{
    // Dropping const is meant for built messages only. In a parsed message this points into the
    // caller's buffer, which is why appendPiece checks m_borrowed before it writes the length.
    return const_cast<unsigned char*>(m_slots[stunSlotHeader]);
}

// Starts a new message with a random transaction id and a zero body length. Whatever the object
// held before is released first, so a failed allocation leaves it empty.
int CStunMSG::createMsg(uint16_t type)
{
    unsigned char tid[kStunTransactionIdSize];
    for (unsigned char& byte : tid) {
        byte = static_cast<unsigned char>(absRandom() % 255);
    }
    release();
    unsigned char* head = new (std::nothrow) unsigned char[kStunHeaderSize];
    if (head == nullptr) {
        DAZ_LOG(kNetLogError, "<TURN>create msg fail!!\n");
        return -1;
    }
    stunPut16(head, type);
    stunPut16(head + 2, 0);
    stunPut32(head + 4, kStunMagicCookie);
    std::memcpy(head + 8, tid, sizeof tid);
    // The header takes piece 0, which leaves room for 255 attributes.
    m_pieces[0].data = reinterpret_cast<char*>(head);
    m_pieces[0].len = kStunHeaderSize;
    m_pieceCount = 1;
    m_slots[stunSlotHeader] = head;
    return 0;
}

int CStunMSG::createBindingRequest()
{
    return createMsg(stunBindingRequest);
}

int CStunMSG::createBindingResponse(const unsigned char tid[kStunTransactionIdSize])
{
    if (createMsg(stunBindingSuccessResponse) != 0) {
        return -1;
    }
    // Replaces the random id so that the response matches its request. The tid argument must not
    // point into a message built earlier in this object, since createMsg has already freed that.
    std::memcpy(header() + 8, tid, kStunTransactionIdSize);
    return 0;
}

// These set only the message type; the attributes a request needs are added separately afterwards.
int CStunMSG::createAllocateRequest() { return createMsg(turnAllocateRequest); }
int CStunMSG::createRefreshRequest() { return createMsg(turnRefreshRequest); }
int CStunMSG::createCreatePermissionRequest() { return createMsg(turnCreatePermissionRequest); }
int CStunMSG::createConnectRequest() { return createMsg(turnConnectRequest); }
int CStunMSG::createConnectionBindRequest() { return createMsg(turnConnectionBindRequest); }

// Takes ownership of the piece in every case: it is either kept until release or deleted on
// failure, so callers must not touch it after -1.
int CStunMSG::appendPiece(unsigned char* piece, int size, int slot)
{
    unsigned char* head = header();
    // The sum is checked before it is stored in 16 bits: a body of 65520 bytes plus a piece of 16
    // would be 65536 and wrap to 0.
    if (head == nullptr || m_borrowed || m_pieceCount >= kStunMaxPieces ||
        stunGet16(head + 2) + size > kMaxMessageLength) {
        delete[] piece;
        return -1;
    }
    m_pieces[m_pieceCount].data = reinterpret_cast<char*>(piece);
    m_pieces[m_pieceCount].len = static_cast<uint64_t>(size);
    ++m_pieceCount;
    // The length grows with each piece, so the header is correct for the attributes added so far
    // and the message can be sent at any point.
    stunPut16(head + 2, static_cast<uint16_t>(stunGet16(head + 2) + size));
    if (slot == stunSlotXorPeerAddress) {
        // Built messages keep the first five peers in their slots.
        for (int i = 0; i < 5; ++i) {
            // A sixth peer finds no free slot but is still in the piece list and is sent.
            if (m_slots[stunSlotXorPeerAddress + i] == nullptr) {
                m_slots[stunSlotXorPeerAddress + i] = piece;
                break;
            }
        }
    } else if (slot > 0) {
        // Adding the same kind twice sends both attributes, while the slot points at the later
        // one.
        m_slots[slot] = piece;
    }
    return 0;
}

unsigned char* CStunMSG::newAttribute(uint16_t type, int valueLength, int lengthField, int* size)
{
    *size = kStunAttrHeaderSize + padded(valueLength);
    // The trailing parentheses zero the memory, so padding bytes do not carry old heap content. A
    // 5-byte value takes 12 bytes in all: 4 for the header, 5 for the value and 3 zeros.
    unsigned char* piece = new (std::nothrow) unsigned char[*size]();
    if (piece != nullptr) {
        stunPut16(piece, type);
        stunPut16(piece + 2, static_cast<uint16_t>(lengthField));
    }
    return piece;
}

// Copies the value, so the caller's buffer may go away after the call. On a parsed message the
// header check passes, and appendPiece then refuses and frees the piece.
int CStunMSG::addAttribute(uint16_t type, const void* value, int valueLength, int slot)
{
    if (header() == nullptr) {
        return -1;
    }
    int size = 0;
    unsigned char* piece = newAttribute(type, valueLength, valueLength, &size);
    if (piece == nullptr) {
        return -1;
    }
    if (valueLength > 0) {
        std::memcpy(piece + kStunAttrHeaderSize, value, valueLength);
    }
    return appendPiece(piece, size, slot);
}

int CStunMSG::addAddress(uint16_t type, const sockaddr* addr, bool xored, int slot)
{
    const sockaddr_in* in = asIpv4(addr);
    if (in == nullptr) {
        return -1;
    }
    // The value starts with a zero byte and family 1, which is IPv4.
    unsigned char value[8] = {0, 1};
    std::memcpy(value + 2, &in->sin_port, 2);      // already network order
    std::memcpy(value + 4, &in->sin_addr, 4);
    if (xored) {
        unsigned char cookie[4];
        // The cookie is laid out big-endian because port and address are already in network order.
        // An IPv4 address needs only these 4 key bytes, so the transaction id plays no part: port
        // 0x1234 is sent as 0x3326.
        stunPut32(cookie, kStunMagicCookie);
        for (int i = 0; i < 2; ++i) {
            value[2 + i] ^= cookie[i];
        }
        for (int i = 0; i < 4; ++i) {
            value[4 + i] ^= cookie[i];
        }
    }
    return addAttribute(type, value, sizeof value, slot);
}

int CStunMSG::addText(uint16_t type, const char* text, int length, int limit, int slot)
{
    // An empty text is allowed, even with a null pointer. The length excludes any terminator, and
    // limits are in bytes.
    if (length < 0 || length > limit || (text == nullptr && length > 0)) {
        return -1;
    }
    return addAttribute(type, text, length, slot);
}

int CStunMSG::addWord(uint16_t type, uint32_t value, int slot)
{
    unsigned char bytes[4];
    stunPut32(bytes, value);
    return addAttribute(type, bytes, sizeof bytes, slot);
}

int CStunMSG::addMappedAddress(const sockaddr* addr)
{
    return addAddress(stunAttrMappedAddress, addr, false, stunSlotMappedAddress);
}

int CStunMSG::addSourceAddress(const sockaddr* addr)
{
    return addAddress(stunAttrSourceAddress, addr, false, stunSlotSourceAddress);
}

int CStunMSG::addResponseAddress(const sockaddr* addr)
{
    return addAddress(stunAttrResponseAddress, addr, false, stunSlotResponseAddress);
}

int CStunMSG::addXorPeerAddress(const sockaddr* addr)
{
    return addAddress(stunAttrXorPeerAddress, addr, true, stunSlotXorPeerAddress);
}

int CStunMSG::addChangeRequest(uint16_t first, uint16_t second)
{
    unsigned char value[4];
    stunPut16(value, first);
    stunPut16(value + 2, second);
    return addAttribute(stunAttrChangeRequest, value, sizeof value, stunSlotChangeRequest);
}

int CStunMSG::addUsername(const char* text, int length)
{
    return addText(stunAttrUsername, text, length, kMaxUsernameLength, stunSlotUsername);
}

int CStunMSG::addNonce(const char* text, int length)
{
    return addText(stunAttrNonce, text, length, kMaxTextLength, stunSlotNonce);
}

int CStunMSG::addRealm(const char* text, int length)
{
    return addText(stunAttrRealm, text, length, kMaxTextLength, stunSlotRealm);
}

int CStunMSG::addSoftware(const char* text, int length)
{
    return addText(stunAttrSoftware, text, length, kMaxTextLength, stunSlotSoftware);
}

// Stores the given 20 bytes as they are, or zeros for null; no digest is computed here.
int CStunMSG::addMessageIntegrity(const unsigned char* hmac20)
{
    static const unsigned char zeros[20] = {};
    return addAttribute(stunAttrMessageIntegrity, hmac20 != nullptr ? hmac20 : zeros, 20,
                        stunSlotMessageIntegrity);
}

int CStunMSG::addErrorCode(int code, const char* reason, int length)
{
    int errorClass = code / 100;
    // Division truncates, so the accepted codes are 300 to 699.
    if (errorClass < 3 || errorClass > 6 || length < 0 || length > kMaxTextLength ||
        (reason == nullptr && length > 0) || header() == nullptr) {
        return -1;
    }
    // The length field counts the reason with its padding, as peers of this
    // system expect.
    int valueLength = 4 + padded(length);
    // A 5-byte reason gives a value length of 4 + 8 = 12. That is already a multiple of 4, so
    // newAttribute adds no further padding and the piece is 16 bytes.
    int size = 0;
    unsigned char* piece = newAttribute(stunAttrErrorCode, valueLength, valueLength, &size);
    if (piece == nullptr) {
        return -1;
    }
    // The code is split into its hundreds and the rest: 438 is stored as 4 and 38, which
    // getErrorCode joins again.
    piece[kStunAttrHeaderSize + 2] = static_cast<unsigned char>(errorClass);
    piece[kStunAttrHeaderSize + 3] = static_cast<unsigned char>(code % 100);
    if (length > 0) {
        std::memcpy(piece + kStunAttrHeaderSize + 4, reason, length);
    }
    return appendPiece(piece, size, stunSlotErrorCode);
}

int CStunMSG::addLifetime(uint32_t seconds)
{
    return addWord(stunAttrLifetime, seconds, stunSlotLifetime);
}

int CStunMSG::addConnectionId(uint32_t id)
{
    return addWord(stunAttrConnectionId, id, stunSlotConnectionId);
}

int CStunMSG::addRequestedTransport(uint32_t protocol)
{
    // The protocol number belongs in the first byte of the value and the other three are zero: 17
    // is written as 11 00 00 00 in hex.
    return addWord(stunAttrRequestedTransport, (protocol & 0xFF) << 24, stunSlotRequestedTransport);
}

int CStunMSG::addRequestedAddressFamily(uint32_t family)
{
    return addWord(stunAttrRequestedAddressFamily, (family & 0xFF) << 24,
                   stunSlotRequestedAddressFamily);
}

int CStunMSG::addIceControlled(const unsigned char id[8])
{
    return addAttribute(stunAttrIceControlled, id, 8, stunSlotIceControlled);
}

int CStunMSG::addIceControlling(const unsigned char id[8])
{
    return addAttribute(stunAttrIceControlling, id, 8, stunSlotIceControlling);
}

// The table stays owned by the message and is valid until the next create, parse or destruction.
// Attributes added later are not included in the count already returned.
bool CStunMSG::toIOVec(IoVec** table, int* count)
{
    if (header() == nullptr || m_borrowed) {
        DAZ_LOG(kNetLogError, "<TURN>to iovec error! can't find msg header!\n");
        return false;
    }
    *table = m_pieces;
    *count = m_pieceCount;
    return true;
}

// Indexes a datagram without copying it, so buf must outlive every use of the slots. Returns 0, or
// -1 with an empty slot table, in which case getType gives 0.
int CStunMSG::parseMsg(const unsigned char* buf, int size)
{
    release();
    // Set before the checks, so that a failed parse also leaves an object that refuses add calls
    // and toIOVec.
    m_borrowed = true;
    if (buf == nullptr || size < kStunHeaderSize) {
        DAZ_LOG(kNetLogTrace, "tracepoint: %s, %d.\n", __FILE__, __LINE__);
        return -1;
    }
    int length = stunGet16(buf + 2);
    // Bytes beyond the stated length are tolerated and ignored: 40 bytes received with a length
    // field of 12 use the first 32.
    if (size < length + kStunHeaderSize || length % 4 != 0) {
        DAZ_LOG(kNetLogTrace, "tracepoint: %s, %d.\n", __FILE__, __LINE__);
        return -1;
    }
    m_slots[stunSlotHeader] = buf;
    const unsigned char* attr = buf + kStunHeaderSize;
    int remaining = length;
    int peers = 0;
    bool integritySeen = false;
    // Parsing ends after the fingerprint, so anything that follows it gets no slot.
    while (remaining >= kStunAttrHeaderSize && m_slots[stunSlotFingerprint] == nullptr) {
        uint16_t type = stunGet16(attr);
        // Once the integrity attribute has been met, only a fingerprint is still accepted.
        // Stopping here is not an error: the attributes found so far are kept.
        if (integritySeen && type != stunAttrFingerprint) {
            break;
        }
        // A length field of 5 gives a step of 12. The step is at least 4, so the loop always moves
        // forward even over empty attributes.
        int step = kStunAttrHeaderSize + padded(stunAttrLength(attr));
        if (step > remaining) {
            // The value runs past the message: drop the datagram rather than
            // hand readers an attribute they would read beyond its end.
            std::memset(m_slots, 0, sizeof m_slots);
            DAZ_LOG(kNetLogTrace, "tracepoint: %s, %d.\n", __FILE__, __LINE__);
            return -1;
        }
        int slot = slotOfType(type);
        if (slot == stunSlotXorPeerAddress) {
            if (peers < 5) {
                m_slots[stunSlotXorPeerAddress + peers++] = attr;
            } else {
                // From the sixth peer on, each one replaces the last in the overflow slot.
                m_slots[stunSlotXorPeerOverflow] = attr;
            }
        } else if (slot > 0) {
            // For a repeated attribute the last one wins; unknown types are skipped without
            // failing the parse.
            m_slots[slot] = attr;
        }
        integritySeen = integritySeen || type == stunAttrMessageIntegrity;
        attr += step;
        remaining -= step;
    }
    return 0;
}

int CStunMSG::getMessageId(unsigned char dst[kStunTransactionIdSize]) const
{
    const unsigned char* head = m_slots[stunSlotHeader];
    if (head == nullptr) {
        DAZ_LOG(kNetLogError, "CStunMSG::getMessageId msg is NULL!\n");
        return -1;
    }
    // The id follows the type, length and cookie, which take the first 8 bytes. On failure dst is
    // not written.
    std::memcpy(dst, head + 8, kStunTransactionIdSize);
    return 0;
}

uint16_t CStunMSG::getType() const
{
    const unsigned char* head = m_slots[stunSlotHeader];
    return head != nullptr ? stunGet16(head) : 0;
}

uint16_t CStunMSG::getMethod() const
{
    // The mask clears the two class bits, so a request 0x0001, a success 0x0101 and an error
    // 0x0111 all give method 0x0001.
    return getType() & 0x3EEF;
}

bool CStunMSG::isErrorResponse() const
{
    // Both class bits must be set: 0x0111 is an error, while the success type 0x0101 has only one
    // of them.
    return (getType() & 0x0110) == 0x0110;
}

int CStunMSG::getTotalLength() const
{
    const unsigned char* head = m_slots[stunSlotHeader];
    return head != nullptr ? stunGet16(head + 2) + kStunHeaderSize : 0;
}

int CStunMSG::getErrorCode() const
{
    const unsigned char* value = stunAttrValue(m_slots[stunSlotErrorCode], 4);
    // An error attribute alone is not enough: the message type must also be an error response,
    // otherwise the result is -1.
    if (!isErrorResponse() || value == nullptr) {
        return -1;
    }
    return value[2] * 100 + value[3];
}

void CStunMSG::printErrorInfo() const
{
    char reason[256] = "";
    const unsigned char* attr = m_slots[stunSlotErrorCode];
    if (stunAttrValue(attr, 4) != nullptr) {
        // The earlier check guarantees at least 4 bytes, so this cannot be negative. The reason
        // has no terminator in the message, so it is cut to 255 bytes to leave room for one.
        int length = stunAttrLength(attr) - 4;
        if (length > 255) {
            length = 255;
        }
        std::memcpy(reason, attr + kStunAttrHeaderSize + 4, length);
        reason[length] = '\0';
    }
    DAZ_LOG(kNetLogError, "<TURN> error code[%d] error info:[%s]\n", getErrorCode(), reason);
}

bool CStunMSG::getNonce(unsigned char* dst, int dstSize, int* length) const
{
    const unsigned char* attr = m_slots[stunSlotNonce];
    if (attr == nullptr || stunAttrLength(attr) > dstSize) {
        return false;
    }
    *length = stunAttrLength(attr);
    // These are raw bytes without a terminator, so the caller must use the returned length, which
    // is set only on success.
    std::memcpy(dst, attr + kStunAttrHeaderSize, *length);
    return true;
}

bool CStunMSG::decodeXorSlot(int slot, StunAddress& out) const
{
    // The cookie followed by the transaction id is the XOR key; the received
    // datagram itself is left as it is.
    const unsigned char* head = m_slots[stunSlotHeader];
    // An absent attribute is a null slot, which the decoder answers with false.
    return head != nullptr && stunDecodeAddress(m_slots[slot], head + 4, out);
}

// Returns the first peer only. An IPv6 peer also gives true, but with the flag set and an empty
// text, so callers must check the flag before using the text.
bool CStunMSG::getTurnPeer(StunAddress& out) const
{
    if (m_slots[stunSlotXorPeerAddress] == nullptr) {
        DAZ_LOG(kNetLogError, "<TURN> find xor_mapped_addr error!\n");
        return false;
    }
    return decodeXorSlot(stunSlotXorPeerAddress, out);
}

bool CStunMSG::getRelayedAddress(StunAddress& out) const
{
    return decodeXorSlot(stunSlotXorRelayedAddress, out);
}

// Leaves out unchanged when the attribute is missing or shorter than 4 bytes.
bool CStunMSG::getConnId(uint32_t& out) const
{
    const unsigned char* value = stunAttrValue(m_slots[stunSlotConnectionId], 4);
    if (value == nullptr) {
        DAZ_LOG(kNetLogError, "<TURN> find connection id error!\n");
        return false;
    }
    out = stunGet32(value);
    return true;
}

}  // namespace DAZEzaruz
}  // namespace Vornex
