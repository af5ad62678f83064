// STUN messages: a received datagram parsed in place and read through every
// getter; then a message built from the input's values, flattened as it is
// sent, must parse back to the same values.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Net/Address.h"
#include "Net/Socket.h"
#include "StunClient/SCLink.h"
#include "StunClient/StunResult.h"
#include "StunPro/StunBytes.h"
#include "StunPro/StunMsg.h"

using namespace Vornex::DAZEzaruz;

namespace {

// Every slot the parse filled points at a whole attribute inside the datagram.
void checkSlotsInside(const CStunMSG& msg, const unsigned char* buf, int size)
{
    const unsigned char* const* slots = msg.getAttributes();
    // Starts one past stunSlotHeader because that slot refers to the message's own start and not
    // to an attribute.
    for (int slot = stunSlotHeader + 1; slot < stunSlotCount; ++slot) {
        const unsigned char* attr = slots[slot];
        if (attr == nullptr) continue;
        // This check must come before the next one: stunAttrLength takes the length from the
        // attribute itself, so its header has to lie inside the datagram before the end of the
        // value can be worked out.
        VX_FUZZ_CHECK(attr >= buf + kStunHeaderSize && attr + kStunAttrHeaderSize <= buf + size);
        VX_FUZZ_CHECK(attr + kStunAttrHeaderSize + stunAttrLength(attr) <= buf + size);
    }
}

// Most results are dropped on purpose: the calls make the getters walk the parsed bytes, so that a
// sanitizer can catch a bad read. It expects a message that parsed and whose slots were already
// checked.
void readEverything(const CStunMSG& msg)
{
    unsigned char tid[kStunTransactionIdSize];
    msg.getMessageId(tid);
    msg.getType();
    msg.getMethod();
    msg.isErrorResponse();
    msg.getTotalLength();
    msg.getErrorCode();
    msg.printErrorInfo();
    unsigned char nonce[128];
    int nonceLength = 0;
    // The datagram's nonce may be longer than this buffer, so a successful read must report a
    // length that fits in it.
    if (msg.getNonce(nonce, sizeof nonce, &nonceLength)) VX_FUZZ_CHECK(nonceLength <= int(sizeof nonce));
    StunAddress address;
    msg.getTurnPeer(address);
    msg.getRelayedAddress(address);
    uint32_t connId = 0;
    msg.getConnId(connId);
    const unsigned char* const* slots = msg.getAttributes();
    // What the STUN client and the ICE sessions take from a response.
    static CSCLink link;
    // No real descriptor stands behind this socket; it fills the parameter the readers ask for.
    // Being static, it and the link are built once and shared by all inputs.
    static Socket socket(-1, false);
    StunResult result;
    if (link.dealMappedAddress(slots, &result, socket) == 0) VX_FUZZ_CHECK(std::strlen(result.mappedIp) < 16);
    link.dealSouceAddress(slots, &result, socket);
    link.dealChangedAddress(slots, &result, socket);
    Address local;
    if (link.getLocalAddr(slots, local) == 0) VX_FUZZ_CHECK(local.getIp() != nullptr);
    const unsigned char* head = slots[stunSlotHeader];
    // Slots are tried whatever they hold, empty ones and non-address attributes included, so the
    // decoder has to refuse those itself. Passing null reads the address as plain; passing head +
    // 4, the magic cookie followed by the transaction ID, undoes the XOR form.
    for (int slot = stunSlotHeader + 1; slot < stunSlotCount; ++slot) {
        if (stunDecodeAddress(slots[slot], nullptr, address)) VX_FUZZ_CHECK(std::strlen(address.ip) < sizeof address.ip);
        if (head != nullptr) stunDecodeAddress(slots[slot], head + 4, address);
    }
}

void parseReceived(const uint8_t* data, size_t size)
{
    CStunMSG msg;
    // The cap is applied before size_t is narrowed to int. At 131072 bytes it still exceeds the
    // largest STUN message, a 20-byte header plus a 16-bit length.
    int bounded = size > 0x20000 ? 0x20000 : static_cast<int>(size);
    if (msg.parseMsg(data, bounded) != 0) return;
    // Slots are checked before the getters follow them, so a stray pointer is reported here and
    // not as a fault inside some getter.
    checkSlotsInside(msg, data, bounded);
    readEverything(msg);
}

// Takes host byte order and stores network order, so 0x7F000001 becomes 127.0.0.1.
sockaddr_in ipv4(uint32_t ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    return a;
}

std::string dotted(uint32_t ip)
{
    in_addr a{};
    a.s_addr = htonl(ip);
    // inet_ntoa reuses a static buffer; returning a std::string copies the text out before a later
    // call overwrites it.
    return inet_ntoa(a);
}

std::string valueOf(const unsigned char* attr)
{
    // A missing attribute yields a marker text instead of a null dereference, and the explicit
    // length keeps zero bytes inside a value.
    return attr == nullptr ? std::string("<none>")
                           : std::string(reinterpret_cast<const char*>(attr + kStunAttrHeaderSize), stunAttrLength(attr));
}

// What the writer was asked to add, to compare with what the parse reads.
struct Expected {
    std::string username, nonce, realm, software;
    // Flags are kept apart from the texts so that an accepted empty value still differs from one
    // that was not added.
    bool hasUsername = false, hasNonce = false, hasRealm = false, hasSoftware = false;
    // Negative means that no code was accepted.
    int errorCode = -1;
    bool hasConnId = false;
    uint32_t connId = 0;
    std::vector<std::pair<uint32_t, uint16_t>> peers;
    bool hasMapped = false;
    uint32_t mappedIp = 0;
    uint16_t mappedPort = 0;
};

// A refused add leaves the expectation untouched. When a single-valued attribute is added twice,
// the later accepted value is the one expected back, so the writer must replace the earlier one;
// peers accumulate instead.
void buildAndReadBack(vxfuzz::Input& in)
{
    CStunMSG msg;
    uint16_t types[] = {stunBindingRequest, stunBindingErrorResponse, turnAllocateRequest, turnConnectRequest};
    uint16_t type = types[in.byte() % 4];
    if (msg.createMsg(type) != 0) return;
    Expected want;
    for (int step = 0; step < 24 && in.left() > 0; ++step) {
        switch (in.byte() % 8) {
        case 0: {
            std::string t = in.text(600);
            // A refusal is tolerated above 512 bytes; refusing a username of 512 or fewer fails
            // the run.
            if (msg.addUsername(t.data(), int(t.size())) == 0) want.username = t, want.hasUsername = true;
            else VX_FUZZ_CHECK(t.size() > 512);
            break;
        }
        case 1: {
            std::string t = in.text(800);
            // Unlike for the username, a refusal here is accepted at any length.
            if (msg.addNonce(t.data(), int(t.size())) == 0) want.nonce = t, want.hasNonce = true;
            break;
        }
        case 2: {
            std::string t = in.text(800);
            if (msg.addRealm(t.data(), int(t.size())) == 0) want.realm = t, want.hasRealm = true;
            break;
        }
        case 3: {
            std::string t = in.text(800);
            if (msg.addSoftware(t.data(), int(t.size())) == 0) want.software = t, want.hasSoftware = true;
            break;
        }
        case 4: {
            // Codes run from 0 to 699. Input 1100 gives 400, which must be accepted, while 299 may
            // be refused.
            int code = in.u16() % 700;
            std::string reason = in.text(100);
            if (msg.addErrorCode(code, reason.data(), int(reason.size())) == 0) want.errorCode = code;
            else VX_FUZZ_CHECK(code < 300);
            break;
        }
        case 5: {
            uint32_t id = in.u32();
            if (msg.addConnectionId(id) == 0) want.hasConnId = true, want.connId = id;
            break;
        }
        case 6: {
            uint32_t ip = in.u32();
            uint16_t port = in.u16();
            sockaddr_in a = ipv4(ip, port);
            if (msg.addXorPeerAddress(reinterpret_cast<sockaddr*>(&a)) == 0) want.peers.emplace_back(ip, port);
            break;
        }
        case 7: {
            uint32_t ip = in.u32();
            uint16_t port = in.u16();
            sockaddr_in a = ipv4(ip, port);
            // The commas keep all three assignments under the condition without braces.
            if (msg.addMappedAddress(reinterpret_cast<sockaddr*>(&a)) == 0)
                want.hasMapped = true, want.mappedIp = ip, want.mappedPort = port;
            break;
        }
        }
    }

    IoVec* pieces = nullptr;
    int count = 0;
    VX_FUZZ_CHECK(msg.toIOVec(&pieces, &count));
    std::vector<unsigned char> wire;
    for (int i = 0; i < count; ++i)
        wire.insert(wire.end(), pieces[i].data, pieces[i].data + pieces[i].len);
    // The pieces laid end to end must add up to the length the message reports for itself.
    VX_FUZZ_CHECK(int(wire.size()) == msg.getTotalLength());

    // The parsed slots point into wire, so wire must stay alive and unchanged while back is read.
    CStunMSG back;
    VX_FUZZ_CHECK(back.parseMsg(wire.data(), int(wire.size())) == 0);
    VX_FUZZ_CHECK(back.getType() == type);
    const unsigned char* const* slots = back.getAttributes();
    if (want.hasUsername) VX_FUZZ_CHECK(valueOf(slots[stunSlotUsername]) == want.username);
    if (want.hasNonce) VX_FUZZ_CHECK(valueOf(slots[stunSlotNonce]) == want.nonce);
    if (want.hasRealm) VX_FUZZ_CHECK(valueOf(slots[stunSlotRealm]) == want.realm);
    if (want.hasSoftware) VX_FUZZ_CHECK(valueOf(slots[stunSlotSoftware]) == want.software);
    // The code may have been added to any of the four message types, but it is compared just when
    // the type marks an error response.
    if (want.errorCode >= 0 && back.isErrorResponse()) VX_FUZZ_CHECK(back.getErrorCode() == want.errorCode);
    if (want.hasConnId) {
        uint32_t id = 0;
        VX_FUZZ_CHECK(back.getConnId(id) && id == want.connId);
    }
    // Accepted peers are expected in consecutive slots in the order they were added. With seven
    // accepted, the first five are compared and the other two are left out.
    for (size_t i = 0; i < want.peers.size() && i < 5; ++i) {
        StunAddress a;
        VX_FUZZ_CHECK(stunDecodeAddress(slots[stunSlotXorPeerAddress + i], slots[stunSlotHeader] + 4, a));
        VX_FUZZ_CHECK(!a.ipv6 && a.port == want.peers[i].second && dotted(want.peers[i].first) == a.ip);
    }
    if (want.hasMapped) {
        StunAddress a;
        // The mapped address is in plain form, hence no transaction bytes, unlike the peers above.
        VX_FUZZ_CHECK(stunDecodeAddress(slots[stunSlotMappedAddress], nullptr, a));
        VX_FUZZ_CHECK(a.port == want.mappedPort && dotted(want.mappedIp) == a.ip);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    parseReceived(data, size);
    // The same bytes are used again from the start, now as building instructions and not as a
    // datagram, so one input drives both halves independently.
    vxfuzz::Input in(data, size);
    buildAndReadBack(in);
    return 0;
}
