// The STUN codec against byte vectors written by hand from the wire layout.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "StunBytesUtil.h"
#include "StunPro/StunMsg.h"

using namespace Vornex::DAZEzaruz;
using stuntest::be16;
using stuntest::Bytes;
using stuntest::concat;
using stuntest::hex;
using stuntest::toHex;

namespace {

// Joins the pieces that toIOVec hands out, in order, into the one run of bytes a receiver would
// see. When toIOVec refuses, the result is empty, so a comparison with an expected datagram fails
// instead of reading through a null table.
Bytes gather(CStunMSG& msg)
{
    IoVec* pieces = nullptr;
    int count = 0;
    if (!msg.toIOVec(&pieces, &count)) {
        return {};
    }
    Bytes out;
    for (int i = 0; i < count; ++i) {
        const unsigned char* data = reinterpret_cast<const unsigned char*>(pieces[i].data);
        out.insert(out.end(), data, data + pieces[i].len);
    }
    return out;
}

// The port is given in host order and stored in network order: 5000 becomes the bytes 13 88. The
// empty braces zero the fields that are not set here.
sockaddr_in ipv4(const char* ip, uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

const sockaddr* sa(const sockaddr_in& addr)
{
    return reinterpret_cast<const sockaddr*>(&addr);
}

// A parsed message keeps pointers into its datagram: each test datagram lives
// in a heap block of exactly its size, so a read past it is caught by ASan.
struct Datagram {
    // The bytes are copied, so the caller's vector may go away, but the Datagram itself must
    // outlive each read through a message parsed from it.
    explicit Datagram(const Bytes& bytes) : size(static_cast<int>(bytes.size())), data(new unsigned char[bytes.size()])
    {
        std::memcpy(data.get(), bytes.data(), bytes.size());
    }
    int size;
    std::unique_ptr<unsigned char[]> data;
};

// The 12-byte transaction id shared by the fixed vectors. The XOR IPv6 vector in AddressDecoding
// was worked out with it, so changing it here breaks that case as well.
const Bytes kTid = hex("b7 e7 a7 01 bc 34 d6 86 fa 87 df ae");

// Builds the 20-byte header: type (2), length (2), magic cookie (4), transaction id (12). The
// length is written as given and never checked against a body, which lets the parse tests state
// one that is wrong.
Bytes header(const std::string& type, const std::string& length)
{
    return concat({hex(type), hex(length), hex("21 12 a4 42"), kTid});
}

}  // namespace

// The sum behind 36: 20 bytes of header, 4 of attribute header, 10 of text and 2 of padding. The
// message length 0x10 counts the padding (4 + 10 + 2 = 16), while the attribute's own length 0x0a
// does not. The header is one piece and the whole attribute, padding included, is the second.
TEST(StunMsgBuild, BindingRequestWithSoftwareIsTheThirtySixByteDatagram)
{
    CStunMSG msg;
    ASSERT_EQ(0, msg.createBindingRequest());
    ASSERT_EQ(0, msg.addSoftware("stunclient", 10));

    unsigned char tid[12];
    ASSERT_EQ(0, msg.getMessageId(tid));
    // Pins the range of the generated id bytes: each must lie in 0 to 254, so a byte of 0xff fails
    // the test.
    for (unsigned char byte : tid) {
        EXPECT_LT(byte, 255);
    }
    Bytes expected = concat({hex("00 01 00 10 21 12 a4 42"), Bytes(tid, tid + 12),
                             hex("80 22 00 0a"), Bytes{'s', 't', 'u', 'n', 'c', 'l', 'i', 'e', 'n', 't'},
                             hex("00 00")});
    EXPECT_EQ(toHex(expected), toHex(gather(msg)));
    EXPECT_EQ(36, msg.getTotalLength());
    EXPECT_EQ(2, msg.getPieceCount());
}

TEST(StunMsgBuild, EachRequestGetsItsOwnTransactionId)
{
    CStunMSG first;
    CStunMSG second;
    first.createBindingRequest();
    second.createBindingRequest();
    unsigned char a[12];
    unsigned char b[12];
    first.getMessageId(a);
    second.getMessageId(b);
    EXPECT_NE(0, std::memcmp(a, b, 12));
}

// With no attribute added, the datagram is the bare 20-byte header with length 0, and the id must
// come through byte for byte.
TEST(StunMsgBuild, BindingResponseCarriesTheGivenTransactionId)
{
    CStunMSG msg;
    ASSERT_EQ(0, msg.createBindingResponse(kTid.data()));
    EXPECT_EQ(toHex(header("01 01", "00 00")), toHex(gather(msg)));
}

// Each writer runs alone on a fresh message. In XOR-PEER-ADDRESS the port is 0x1388 ^ 0x2112 =
// 0x329a and the address c0 00 02 01 ^ 21 12 a4 42 = e1 12 a6 43. ERROR-CODE splits 438 into class
// 4 and number 38 (0x26), and its expected length 0x10 covers 4 + 11 bytes and the pad byte,
// whereas USERNAME states the bare 5. REQUESTED-TRANSPORT keeps just the low byte of its argument:
// 0x1234511 gives 11 00 00 00.
TEST(StunMsgBuild, AttributeWritersProduceTheWireLayout)
{
    const sockaddr_in peer = ipv4("192.0.2.1", 5000);  // port 0x1388
    const unsigned char iceId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        std::function<int(CStunMSG&)> write;
        Bytes attribute;
    } cases[] = {
        {"MAPPED-ADDRESS", [&](CStunMSG& m) { return m.addMappedAddress(sa(peer)); },
         hex("00 01 00 08 00 01 13 88 c0 00 02 01")},
        {"SOURCE-ADDRESS", [&](CStunMSG& m) { return m.addSourceAddress(sa(peer)); },
         hex("00 04 00 08 00 01 13 88 c0 00 02 01")},
        {"RESPONSE-ADDRESS", [&](CStunMSG& m) { return m.addResponseAddress(sa(peer)); },
         hex("00 02 00 08 00 01 13 88 c0 00 02 01")},
        {"XOR-PEER-ADDRESS", [&](CStunMSG& m) { return m.addXorPeerAddress(sa(peer)); },
         hex("00 12 00 08 00 01 32 9a e1 12 a6 43")},
        {"CHANGE-REQUEST", [](CStunMSG& m) { return m.addChangeRequest(1, 2); },
         hex("00 03 00 04 00 01 00 02")},
        {"USERNAME", [](CStunMSG& m) { return m.addUsername("abcde", 5); },
         hex("00 06 00 05 61 62 63 64 65 00 00 00")},
        {"REALM", [](CStunMSG& m) { return m.addRealm("abcd", 4); }, hex("00 14 00 04 61 62 63 64")},
        {"NONCE", [](CStunMSG& m) { return m.addNonce("n", 1); }, hex("00 15 00 01 6e 00 00 00")},
        {"MESSAGE-INTEGRITY zeroed", [](CStunMSG& m) { return m.addMessageIntegrity(nullptr); },
         concat({hex("00 08 00 14"), Bytes(20, 0)})},
        {"ERROR-CODE 438", [](CStunMSG& m) { return m.addErrorCode(438, "Stale Nonce", 11); },
         concat({hex("00 09 00 10 00 00 04 26"), Bytes{'S', 't', 'a', 'l', 'e', ' ', 'N', 'o', 'n', 'c', 'e'},
                 hex("00")})},
        {"LIFETIME", [](CStunMSG& m) { return m.addLifetime(600); }, hex("00 0d 00 04 00 00 02 58")},
        {"CONNECTION-ID", [](CStunMSG& m) { return m.addConnectionId(0x01020304); },
         hex("00 2a 00 04 01 02 03 04")},
        {"REQUESTED-TRANSPORT", [](CStunMSG& m) { return m.addRequestedTransport(0x1234511); },
         hex("00 19 00 04 11 00 00 00")},
        {"REQUESTED-ADDRESS-FAMILY", [](CStunMSG& m) { return m.addRequestedAddressFamily(2); },
         hex("00 17 00 04 02 00 00 00")},
        {"ICE-CONTROLLING", [&](CStunMSG& m) { return m.addIceControlling(iceId); },
         hex("80 2a 00 08 01 02 03 04 05 06 07 08")},
        {"ICE-CONTROLLED", [&](CStunMSG& m) { return m.addIceControlled(iceId); },
         hex("80 29 00 08 01 02 03 04 05 06 07 08")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CStunMSG msg;
        // A response takes its id from the test, so the whole datagram can be predicted; a request
        // would bring a generated one.
        msg.createBindingResponse(kTid.data());
        ASSERT_EQ(0, c.write(msg));
        // The length in the header is the full size of the attribute, with its 4-byte header and
        // padding. For USERNAME that is 4 + 5 + 3 = 12, written as 00 0c.
        EXPECT_EQ(toHex(concat({header("01 01", be16(c.attribute.size())), c.attribute})), toHex(gather(msg)));
    }
}

// Most limits are tested from both sides: 512 and 513 bytes for USERNAME, 763 and 764 for
// SOFTWARE, 699 and 700 for the top error class. A refusal returns -1 and must not leave a
// half-written attribute or a changed length behind.
TEST(StunMsgBuild, RefusedArgumentsLeaveTheMessageAsItWas)
{
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // As long as the largest length passed below, so even a writer that copied before checking
    // would stay inside the string.
    const std::string longText(764, 'x');
    struct Case {
        const char* name;
        std::function<int(CStunMSG&)> write;
        bool accepted;
    } cases[] = {
        {"SOURCE-ADDRESS IPv6", [&](CStunMSG& m) { return m.addSourceAddress(reinterpret_cast<sockaddr*>(&v6)); }, false},
        {"XOR-PEER-ADDRESS IPv6", [&](CStunMSG& m) { return m.addXorPeerAddress(reinterpret_cast<sockaddr*>(&v6)); }, false},
        {"USERNAME 512", [&](CStunMSG& m) { return m.addUsername(longText.data(), 512); }, true},
        {"USERNAME 513", [&](CStunMSG& m) { return m.addUsername(longText.data(), 513); }, false},
        {"SOFTWARE 763", [&](CStunMSG& m) { return m.addSoftware(longText.data(), 763); }, true},
        {"SOFTWARE 764", [&](CStunMSG& m) { return m.addSoftware(longText.data(), 764); }, false},
        {"NONCE 764", [&](CStunMSG& m) { return m.addNonce(longText.data(), 764); }, false},
        {"ERROR-CODE class 2", [](CStunMSG& m) { return m.addErrorCode(299, "x", 1); }, false},
        {"ERROR-CODE class 7", [](CStunMSG& m) { return m.addErrorCode(700, "x", 1); }, false},
        {"ERROR-CODE class 6", [](CStunMSG& m) { return m.addErrorCode(699, "x", 1); }, true},
        {"ERROR-CODE reason 764", [&](CStunMSG& m) { return m.addErrorCode(400, longText.data(), 764); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CStunMSG msg;
        msg.createBindingRequest();
        // The id of a request is generated, so the untouched state cannot be a fixed vector; it is
        // taken from the message itself before the write.
        Bytes before = gather(msg);
        EXPECT_EQ(c.accepted ? 0 : -1, c.write(msg));
        if (!c.accepted) {
            EXPECT_EQ(toHex(before), toHex(gather(msg)));
            // One piece means the header alone: the refused attribute took no place in the table.
            EXPECT_EQ(1, msg.getPieceCount());
        }
    }
}

// The header has to be created before anything else. Until then the writers and getMessageId
// return -1 and toIOVec returns false, so callers must look at the result before they use the
// pieces or the id.
TEST(StunMsgBuild, MessageWithoutHeaderTakesNoAttributeAndCannotBeSent)
{
    CStunMSG msg;
    EXPECT_EQ(-1, msg.addSoftware("x", 1));
    IoVec* pieces = nullptr;
    int count = 0;
    EXPECT_FALSE(msg.toIOVec(&pieces, &count));
    unsigned char tid[12];
    EXPECT_EQ(-1, msg.getMessageId(tid));
}

TEST(StunMsgBuild, PieceTableIsBoundedAt256)
{
    CStunMSG msg;
    msg.createBindingRequest();
    // Starts at 1 because the header already holds the first of the 256 places, which leaves room
    // for 255 attributes.
    for (int i = 1; i < kStunMaxPieces; ++i) {
        ASSERT_EQ(0, msg.addLifetime(i));
    }
    // The table is full, so this one is refused. The count and the length below show that it added
    // nothing: 20 + 255 * 8 = 2060 bytes, each LIFETIME being 4 bytes of header and 4 of value.
    EXPECT_EQ(-1, msg.addLifetime(0));
    EXPECT_EQ(kStunMaxPieces, msg.getPieceCount());
    EXPECT_EQ(20 + 255 * 8, msg.getTotalLength());
}

// Each refused case breaks one rule. The length 6 comes with 8 bytes of body, so it fits the
// datagram and just the multiple-of-4 rule can reject it. The trailing bytes 00 01 00 08 would be
// a truncated MAPPED-ADDRESS if the walk went past the stated length of 0.
TEST(StunMsgParse, HeaderChecks)
{
    struct Case {
        const char* name;
        Bytes datagram;
        int result;
    } cases[] = {
        {"19 bytes", Bytes(19, 0), -1},
        {"length past the datagram", header("01 01", "00 08"), -1},
        {"length not a multiple of 4", concat({header("01 01", "00 06"), Bytes(8, 0)}), -1},
        {"length 0", header("01 01", "00 00"), 0},
        {"trailing bytes beyond the length are ignored", concat({header("01 01", "00 00"), hex("00 01 00 08")}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Datagram d(c.datagram);
        CStunMSG msg;
        EXPECT_EQ(c.result, msg.parseMsg(d.data.get(), d.size));
        // A message counts as borrowed after parseMsg even when the parse failed.
        EXPECT_TRUE(msg.isBorrowed());
        const unsigned char* const* slots = msg.getAttributes();
        // The header slot doubles as the sign of success: set after a good parse, null after a
        // refused one.
        EXPECT_EQ(c.result == 0, slots[stunSlotHeader] != nullptr);
        // Slot 0 is the header's, checked above. None of these datagrams has an attribute inside
        // its stated length, so the rest must be null in both outcomes.
        for (int slot = 1; slot < stunSlotCount; ++slot) {
            EXPECT_EQ(nullptr, slots[slot]) << "slot " << slot;
        }
    }
}

TEST(StunMsgParse, AttributeWalk)
{
    const Bytes mapped = hex("00 01 00 08 00 01 13 88 c0 00 02 01");
    const Bytes mapped2 = hex("00 01 00 08 00 01 00 50 c0 00 02 02");
    // The length 3 leaves out the pad byte: the attribute fills 8 bytes, and the walk has to step
    // over all of them.
    const Bytes software = hex("80 22 00 03 61 62 63 00");
    const Bytes integrity = concat({hex("00 08 00 14"), Bytes(20, 0xaa)});
    const Bytes fingerprint = hex("80 28 00 04 01 02 03 04");
    // A type the parser has no slot for, with 5 bytes of value padded to 8. Skipping it by the
    // unpadded length would land inside the padding and miss the attribute that follows.
    const Bytes unknown = hex("7f 00 00 05 01 02 03 04 05 00 00 00");
    const Bytes peer = hex("00 12 00 08 00 01 32 9a e1 12 a6 43");
    // Takes the header length from the attributes, so the header agrees with the body and a
    // failing case must fail in the walk itself.
    auto message = [](std::initializer_list<Bytes> attrs) {
        Bytes body = concat(attrs);
        return concat({header("01 01", be16(body.size())), body});
    };
    // The five slots from stunSlotXorPeerAddress on take the first five peers; a further one goes
    // to the overflow slot, which five peers leave empty. In the first failing case an attribute
    // claims 0x64 = 100 bytes where 8 remain. In the second, SOFTWARE is well formed but the NONCE
    // after it claims 5 bytes with 4 left, and the failure must clear the SOFTWARE slot and the
    // header slot too.
    struct Case {
        const char* name;
        Bytes datagram;
        int result;
        std::vector<int> present;   // slots that must be set
        std::vector<int> absent;    // slots that must stay empty
    } cases[] = {
        {"unknown attribute skipped", message({unknown, mapped}), 0, {stunSlotMappedAddress}, {}},
        {"nothing after MESSAGE-INTEGRITY but FINGERPRINT", message({integrity, software}), 0,
         {stunSlotMessageIntegrity}, {stunSlotSoftware}},
        {"FINGERPRINT after MESSAGE-INTEGRITY, then nothing", message({integrity, fingerprint, mapped}), 0,
         {stunSlotMessageIntegrity, stunSlotFingerprint}, {stunSlotMappedAddress}},
        {"seven XOR-PEER-ADDRESS", message({peer, peer, peer, peer, peer, peer, peer}), 0,
         {stunSlotXorPeerAddress, stunSlotXorPeerAddress + 4, stunSlotXorPeerOverflow}, {}},
        {"five XOR-PEER-ADDRESS", message({peer, peer, peer, peer, peer}), 0,
         {stunSlotXorPeerAddress + 4}, {stunSlotXorPeerOverflow}},
        {"attribute length past the end", concat({header("01 01", "00 0c"), hex("00 01 00 64"), Bytes(8, 0)}), -1,
         {}, {stunSlotHeader, stunSlotMappedAddress}},
        {"second attribute past the end", message({software, hex("00 15 00 05 6e 6e 6e 6e")}), -1, {},
         {stunSlotHeader, stunSlotSoftware, stunSlotNonce}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Datagram d(c.datagram);
        CStunMSG msg;
        EXPECT_EQ(c.result, msg.parseMsg(d.data.get(), d.size));
        for (int slot : c.present) {
            EXPECT_NE(nullptr, msg.getAttributes()[slot]) << "slot " << slot;
        }
        for (int slot : c.absent) {
            EXPECT_EQ(nullptr, msg.getAttributes()[slot]) << "slot " << slot;
        }
    }

    // A later attribute of the same type replaces the earlier one.
    Datagram d(message({mapped, mapped2}));
    CStunMSG msg;
    ASSERT_EQ(0, msg.parseMsg(d.data.get(), d.size));
    StunAddress out{};
    // A null key means the address is read as it stands, without XOR.
    ASSERT_TRUE(stunDecodeAddress(msg.getAttributes()[stunSlotMappedAddress], nullptr, out));
    EXPECT_STREQ("192.0.2.2", out.ip);
    EXPECT_EQ(80, out.port);
}

// The type field mixes method and class bits: 0x0101 and 0x0111 are both method 1, and the bits
// 0x0110 mark the second as an error response. A plain comparison of the whole type with the
// method would fail for either.
TEST(StunMsgParse, MethodAndClass)
{
    struct Case {
        const char* type;
        uint16_t method;
        bool error;
    } cases[] = {{"00 01", 1, false}, {"01 01", 1, false}, {"01 11", 1, true}, {"00 03", 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Datagram d(header(c.type, "00 00"));
        CStunMSG msg;
        ASSERT_EQ(0, msg.parseMsg(d.data.get(), d.size));
        EXPECT_EQ(c.method, msg.getMethod());
        EXPECT_EQ(c.error, msg.isErrorResponse());
        EXPECT_EQ(20, msg.getTotalLength());
    }
}

TEST(StunMsgRead, AddressDecoding)
{
    // XOR values with transaction id b7e7a701bc34d686fa87dfae: 192.0.2.1:32853,
    // and 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
    struct Case {
        const char* name;
        Bytes attribute;
        bool xored;
        bool ok;
        bool ipv6;
        const char* ip;
        int port;
    } cases[] = {
        {"plain IPv4", hex("00 01 00 08 00 01 13 88 c0 00 02 01"), false, true, false, "192.0.2.1", 5000},
        {"plain IPv4, no leading zeros", hex("00 01 00 08 00 01 00 07 0a 00 00 fe"), false, true, false, "10.0.0.254", 7},
        {"XOR IPv4", hex("00 12 00 08 00 01 a1 47 e1 12 a6 43"), true, true, false, "192.0.2.1", 32853},
        {"XOR IPv6", hex("00 12 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"), true, true,
         true, "", 32853},
        {"family 2 in an 8-byte value", hex("00 01 00 08 00 02 13 88 c0 00 02 01"), false, false, false, "", 0},
        {"family 3", hex("00 01 00 08 00 03 13 88 c0 00 02 01"), false, false, false, "", 0},
        {"value of 4 bytes", hex("00 01 00 04 00 01 13 88"), false, false, false, "", 0},
    };
    // The cookie followed by the transaction id, 16 bytes in all. The port uses the first two and
    // an IPv4 address the first four; an IPv6 address needs the whole key.
    const Bytes key = concat({hex("21 12 a4 42"), kTid});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Datagram d(c.attribute);
        StunAddress out{};
        ASSERT_EQ(c.ok, stunDecodeAddress(d.data.get(), c.xored ? key.data() : nullptr, out));
        if (c.ok) {
            EXPECT_EQ(c.ipv6, out.ipv6);
            EXPECT_STREQ(c.ip, out.ip);
            EXPECT_EQ(c.port, out.port);
        }
    }
    StunAddress out{};
    // A null attribute is refused, so a slot that was never filled can be passed straight in.
    EXPECT_FALSE(stunDecodeAddress(nullptr, nullptr, out));
}

TEST(StunMsgRead, TurnReaders)
{
    // A XOR peer, a XOR relayed address, a connection id and a nonce: 12 + 12 + 8 + 12 = 44 bytes,
    // the 00 2c in the header. The relayed address ends in 42, which XORs with the cookie's 42 to
    // 0, hence 192.0.2.0. The connection id 0x3039 is 12345.
    Bytes body = concat({hex("00 12 00 08 00 01 a1 47 e1 12 a6 43"), hex("00 16 00 08 00 01 a1 47 e1 12 a6 42"),
                         hex("00 2a 00 04 00 00 30 39"), hex("00 15 00 05 61 62 63 64 65 00 00 00")});
    Datagram d(concat({header("01 03", "00 2c"), body}));
    CStunMSG msg;
    ASSERT_EQ(0, msg.parseMsg(d.data.get(), d.size));

    StunAddress peer{};
    ASSERT_TRUE(msg.getTurnPeer(peer));
    EXPECT_STREQ("192.0.2.1", peer.ip);
    EXPECT_EQ(32853, peer.port);
    // Decoding leaves the datagram alone: a second read gives the same address.
    ASSERT_TRUE(msg.getTurnPeer(peer));
    EXPECT_STREQ("192.0.2.1", peer.ip);

    StunAddress relayed{};
    ASSERT_TRUE(msg.getRelayedAddress(relayed));
    EXPECT_STREQ("192.0.2.0", relayed.ip);

    uint32_t connId = 0;
    ASSERT_TRUE(msg.getConnId(connId));
    EXPECT_EQ(12345u, connId);

    unsigned char nonce[8];
    int length = 0;
    ASSERT_TRUE(msg.getNonce(nonce, sizeof nonce, &length));
    // The length reported is that of the value, without the three pad bytes.
    EXPECT_EQ(5, length);
    EXPECT_EQ(0, std::memcmp("abcde", nonce, 5));
    // Five bytes do not fit in four: the reader refuses and does not hand back a cut nonce.
    EXPECT_FALSE(msg.getNonce(nonce, 4, &length));

    Datagram empty(header("01 03", "00 00"));
    // The same message is parsed again. Slots from the first datagram must not survive, or the
    // readers below would still find the old peer, id and nonce.
    ASSERT_EQ(0, msg.parseMsg(empty.data.get(), empty.size));
    EXPECT_FALSE(msg.getTurnPeer(peer));
    EXPECT_FALSE(msg.getConnId(connId));
    EXPECT_FALSE(msg.getNonce(nonce, sizeof nonce, &length));
}

// The code is class * 100 + number, so 04 26 gives 4 * 100 + 38 = 438. It is read only from an
// error response: the success response carries the same bytes and still gives -1. A value of 2
// bytes ends before the class and number, so it gives -1 too.
TEST(StunMsgRead, ErrorCode)
{
    struct Case {
        const char* name;
        Bytes datagram;
        int code;
    } cases[] = {
        {"error response with 438", concat({header("01 11", "00 10"), hex("00 09 00 0b 00 00 04 26 53 74 61 6c 65 00 00 00")}), 438},
        {"short ERROR-CODE", concat({header("01 11", "00 08"), hex("00 09 00 02 00 00 00 00")}), -1},
        {"success response", concat({header("01 01", "00 08"), hex("00 09 00 04 00 00 04 26")}), -1},
        {"error response without ERROR-CODE", header("01 11", "00 00"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Datagram d(c.datagram);
        CStunMSG msg;
        // Every case parses, the short attribute included, so a -1 below is the verdict of
        // getErrorCode and not of the walk.
        ASSERT_EQ(0, msg.parseMsg(d.data.get(), d.size));
        EXPECT_EQ(c.code, msg.getErrorCode());
        msg.printErrorInfo();  // reads only inside the attribute (checked by ASan)
    }
}
