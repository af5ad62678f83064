// The packet format: a hand-written table of fixed vectors checked both
// ways (the library writes exactly these bytes and parses them to the
// fields; the wire peer's own encoder agrees), the refusals of the parsers,
// sequence arithmetic, and packets crossing real UDP sockets between the
// library and the wire peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "NoltLogCollector.h"
#include "NoltPayloadKinds.h"
#include "NoltWire.h"
#include "RawUdpPeer.h"
#include "../infra/progress.h"
#include "common/linux/nolt_iomux.h"
#include "core/nolt_internal.h"
#include "core/nolt_pkt.h"
#include "core/nolt_profile.h"
#include "core/nolt_seq.h"
#include "socket/nolt_socket.h"

namespace {

using noltpeer::Bytes;
using noltpeer::fromHex;
using noltpeer::toHex;

// A packet object that frees itself.
struct Pkt {
    // Owned from construction to destruction. Helpers take the raw pointer p, so ownership stays
    // with this object while they fill or parse the packet.
    nolt_pkt_t *p = nolt_pkt_init();
    ~Pkt() { nolt_pkt_free(p); }
    nolt_pkt_t *operator->() { return p; }
    // Copies the first len bytes, so the result outlives the packet; build() depends on that.
    // After a refused serialisation len is 0 and the copy is empty.
    Bytes wire() const { return Bytes(p->buf, p->buf + p->len); }
};

// Four different bytes, so a timestamp word written in the wrong byte order cannot pass for the
// right one.
const uint32_t kTs = 0x11223344;

// Fields are in host order; serialisation turns them into the words of kHsBodyHex, for example mss
// 1500 into 000005dc and flow_window 8192 into 00002000. Fields not set here stay zero, among them
// cookie, srcid and dstid.
nolt_hs_body_t classicRequest() {
    nolt_hs_body_t h{};
    h.version = 4;
    h.sock_type = 1;
    h.isn = 0x3FFFFFFF;
    h.mss = 1500;
    h.flow_window = 8192;
    h.req_type = 1;
    h.noltfd = 0x10000002;
    nolt_sockaddr_t peer{};
    nolt_sock_ip_format(&peer, "127.0.0.1", 9000);
    nolt_sock_addr_to_array(&peer, h.peer_addr);
    return h;
}

// The same request for the wire peer's encoder. Only the ISN, the id and the address are set, so
// the defaults of HandshakeBody have to supply the remaining words of kHsBodyHex; a changed
// default shows up as a vector mismatch.
noltpeer::HandshakeBody peerClassicRequest() {
    noltpeer::HandshakeBody h;
    h.isn = 0x3FFFFFFF;
    h.noltfd = 0x10000002;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    // The address goes in as the bytes 7f 00 00 01, but the table has 0100007f: the word is
    // handled as a little-endian host integer and then written high byte first, which reverses it.
    memcpy(h.peerAddr, loopback, 4);
    return h;
}

// Twelve big-endian words, 48 bytes, shared by the three handshake vectors. The P2P vector appends
// its two ids, which makes 56.
const char *const kHsBodyHex =
    "00000004 00000001 3fffffff 000005dc 00002000 00000001 10000002 00000000 "
    "0100007f 00000000 00000000 00000000";

// A block without data: data_follows and the data fields stay zero. On the wire, marker 1 and
// length 32 become 01000020, and flow window 4096 and MSS 1500 share the word 100005dc. The 32
// bytes are the eight words of the block itself, without the packet header.
nolt_ortt_block_t orttBlock(uint32_t tokenLo, uint32_t tokenHi, uint32_t isn) {
    nolt_ortt_block_t b{};
    b.marker = 1;
    b.block_len = 32;
    b.token_lo = tokenLo;
    b.token_hi = tokenHi;
    b.noltfd = 0x10000002;
    b.isn = isn;
    b.flow_window = 4096;
    b.mss = 1500;
    return b;
}

// Type 1 and length 16 share the first wire word, 00100001; the length counts that word too. Then
// come the version, the settings and a final word, which is 1 in a record that counts as valid.
nolt_capability_t capability(uint32_t settings) { return {1, 16, NOLT_CAPABILITY_VERSION, settings, 1}; }

// Runs one serialisation on a fresh packet. A refusal is recorded with EXPECT, because ASSERT
// cannot be used in a function that returns a value; the caller then compares whatever bytes there
// are.
Bytes build(const std::function<int(nolt_pkt_t *)> &fill) {
    Pkt pkt;
    EXPECT_EQ(fill(pkt.p), 0);
    return pkt.wire();
}

// Steps in the order the library needs: header fields, version, extension records, then the
// serialisation that adds the body behind them. Body and records are given in host order.
Bytes buildCtrl(int version, uint32_t dst, int type, uint32_t w2, uint32_t w3, const void *body, int bodyLen,
                const std::vector<std::pair<const void *, int>> &records = {}) {
    return build([&](nolt_pkt_t *p) {
        nolt_pkt_set_ctrl(p, dst, type, w2, w3);
        // Has to come before the records, since nolt_pkt_ext_append refuses a packet that is not
        // version 2.
        p->version = static_cast<uint8_t>(version);
        for (const auto &r : records) EXPECT_EQ(nolt_pkt_ext_append(p, r.first, r.second), 0);
        return nolt_pkt_ctrl_serialize(p, body, bodyLen, version);
    });
}

// One solo message, number 1, class 0, timestamp 0xABC. The last argument of the serialiser marks
// a first transmission; FEC mode is left at its default.
Bytes buildData(int version, int32_t seq, const std::string &payload) {
    return build([&](nolt_pkt_t *p) {
        nolt_pkt_set_data(p, version, 0x10000002, seq, NOLT_BOUNDARY_SOLO, 0, 1, 0xABC);
        EXPECT_EQ(nolt_pkt_set_payload(p, payload.data(), static_cast<int>(payload.size())), 0);
        return nolt_pkt_data_serialize(p, version, 1);
    });
}

// Reads word i of a parsed body, which is in host order by then. memcpy puts no alignment demand
// on the byte pointer.
uint32_t bodyWord(nolt_pkt_t *p, int i) {
    uint32_t w;
    memcpy(&w, p->body + 4 * i, 4);
    return w;
}

// The entry point a datagram goes through. Generic is the one used before the handshake is done:
// it takes control packets of both versions and refuses data. The version of a data packet cannot
// always be told from its bits, so each vector names its parser.
enum Parser { Generic, V1, V2, Ortt };

int parse(Parser parser, nolt_pkt_t *p, const Bytes &b) {
    int len = static_cast<int>(b.size());
    switch (parser) {
    case Generic: return nolt_pkt_deserialize(p, b.data(), len);
    case V1: return nolt_pkt_deserialize_v1(p, b.data(), len);
    case V2: return nolt_pkt_deserialize_v2(p, b.data(), len);
    case Ortt: return nolt_pkt_deserialize_ortt(p, b.data(), len);
    }
    // Reached only by a value outside the enumeration; it counts as a refusal.
    return -1;
}

// One row of the table. The same hex text is the expected output of both encoders and the input of
// the parser, so an error made alike in writing and reading still shows against the fixed bytes.
struct Vector {
    const char *name;
    std::string hex;
    std::function<Bytes()> library;  // the library's serialisation
    // May be empty; the comparison with the peer is then skipped.
    std::function<Bytes()> peer;     // the wire peer's encoder
    Parser parser;
    // Runs after a successful parse only, as it casts and reads the body. The socket test uses it
    // again on datagrams that crossed the kernel.
    std::function<void(nolt_pkt_t *)> check;  // fields after parsing
};

// Builds the table anew on each call. In a control packet, word 1 holds the top bit, the type from
// bit 16 up and the version marks at the bottom: 80020007 is control, type 2, version 2 (bits 1
// and 2) with an extension (bit 0), while a low digit of 2 means version 1.
std::vector<Vector> vectors() {
    std::vector<Vector> v;
    v.push_back({"classic request, version 1",
                 std::string("00000000 80000002 00000000 11223344 ") + kHsBodyHex,
                 [] {
                     nolt_hs_body_t h = classicRequest();
                     return buildCtrl(1, 0, NOLT_PKT_TYPE_HANDSHAKE, 0, kTs, &h, NOLT_HS_BODY_LEN);
                 },
                 [] { return noltpeer::control(1, 0, noltpeer::Handshake, 0, kTs, handshakeBody(peerClassicRequest())); },
                 Generic,
                 [](nolt_pkt_t *p) {
                     EXPECT_TRUE(nolt_pkt_is_ctrl(p));
                     EXPECT_EQ(nolt_pkt_ctrl_type(p), 0);
                     EXPECT_EQ(p->version, 1);
                     // 16 header bytes and 48 body bytes.
                     EXPECT_EQ(p->len, 64);
                     EXPECT_EQ(p->w1_low, 0x02);
                     auto *h = reinterpret_cast<nolt_hs_body_t *>(p->body);
                     EXPECT_EQ(h->isn, 0x3FFFFFFF);
                     EXPECT_EQ(h->mss, 1500);
                     EXPECT_EQ(h->noltfd, 0x10000002);
                     EXPECT_EQ(h->peer_addr[0], classicRequest().peer_addr[0]);
                     EXPECT_EQ(p->hdr[3], kTs);
                 }});
    // Type 10 appears as 000a in word 1. The ids add two words, so the length is 16 + 56 = 72;
    // 0xFFFFFFFF checks that an id with its top bit set survives both ways.
    v.push_back({"P2P-extension request, version 1",
                 std::string("00000000 800a0002 00000000 11223344 ") + kHsBodyHex + " ffffffff 00000007",
                 [] {
                     nolt_hs_body_t h = classicRequest();
                     h.srcid = 0xFFFFFFFF;
                     h.dstid = 7;
                     return buildCtrl(1, 0, NOLT_PKT_TYPE_HANDSHAKE_P2PEXT, 0, kTs, &h, NOLT_HS_P2P_BODY_LEN);
                 },
                 [] {
                     noltpeer::HandshakeBody h = peerClassicRequest();
                     h.p2p = true;
                     h.srcid = 0xFFFFFFFF;
                     h.dstid = 7;
                     return noltpeer::control(1, 0, noltpeer::HandshakeP2p, 0, kTs, handshakeBody(h));
                 },
                 Generic,
                 [](nolt_pkt_t *p) {
                     EXPECT_EQ(nolt_pkt_ctrl_type(p), 10);
                     EXPECT_EQ(p->len, 72);
                     auto *h = reinterpret_cast<nolt_hs_body_t *>(p->body);
                     EXPECT_EQ(h->srcid, 0xFFFFFFFFu);
                     EXPECT_EQ(h->dstid, 7u);
                 }});
    // The extension stands between header and body. Its first word, 00140000, has the total length
    // in the upper half: 20 bytes, counting this word and the 16-byte record. So 16 + 20 + 48 =
    // 84.
    v.push_back({"version-2 request with capability (84 bytes)",
                 std::string("00000000 80000007 00000000 11223344 00140000 "
                             "00100001 00020100 00000001 00000001 ") + kHsBodyHex,
                 [] {
                     nolt_hs_body_t h = classicRequest();
                     nolt_capability_t cap = capability(1);
                     return buildCtrl(2, 0, NOLT_PKT_TYPE_HANDSHAKE, 0, kTs, &h, NOLT_HS_BODY_LEN, {{&cap, 16}});
                 },
                 [] {
                     return noltpeer::control(2, 0, noltpeer::Handshake, 0, kTs, handshakeBody(peerClassicRequest()),
                                              noltpeer::extension({noltpeer::capabilityRecord(1)}));
                 },
                 Generic,
                 [](nolt_pkt_t *p) {
                     EXPECT_EQ(p->version, 2);
                     EXPECT_EQ(p->len, 84);
                     // The body starts after header and extension, 16 + 20. Code that assumed a
                     // body at offset 16 would read the capability as handshake fields.
                     EXPECT_EQ(p->hlen, 36);
                     const nolt_capability_t *cap = nolt_pkt_capability(p);
                     ASSERT_NE(cap, nullptr);
                     EXPECT_EQ(cap->version, 0x00020100u);
                     EXPECT_EQ(cap->settings, 1u);
                     // The version inside the handshake body is a field of its own and stays 4
                     // whichever packet version carries it.
                     EXPECT_EQ(reinterpret_cast<nolt_hs_body_t *>(p->body)->version, 4);
                 }});
    // Word 2 carries the ACK number, 5. The SACK record is 00100002 (16 bytes, type 2), a count of
    // 1 and the range 100 to 104.
    v.push_back({"version-2 ACK with a SACK record",
                 "10000002 80020007 00000005 000003e8 00140000 00100002 00000001 00000064 00000068 "
                 "00000060 00002710 00001388 00000100 00000000 00000000",
                 [] {
                     nolt_ack_body_t ack = {0x60, 10000, 5000, 256, 0, 0};
                     const uint32_t sack[] = {0x00100002, 1, 100, 104};
                     return buildCtrl(2, 0x10000002, NOLT_PKT_TYPE_ACK, 5, 1000, &ack, 24, {{sack, 16}});
                 },
                 [] {
                     const uint32_t ack[6] = {0x60, 10000, 5000, 256, 0, 0};
                     return noltpeer::control(2, 0x10000002, noltpeer::Ack, 5, 1000, noltpeer::ackBody(ack),
                                              noltpeer::extension({noltpeer::sackRecord({{100, 104}})}));
                 },
                 V2,
                 [](nolt_pkt_t *p) {
                     EXPECT_EQ(nolt_pkt_ctrl_type(p), NOLT_PKT_TYPE_ACK);
                     EXPECT_EQ(p->hdr[1], 0x80020007u);
                     EXPECT_EQ(p->hdr[2], 5u);
                     nolt_ext_record_t rec;
                     // Reading starts at offset 4, behind the word with the total. The return
                     // value is the offset of the following record: 4 + 16 = 20, here the end of
                     // the extension.
                     EXPECT_EQ(nolt_pkt_ext_next(p, 4, &rec), 20);
                     int32_t ranges[8][2];
                     ASSERT_EQ(nolt_pkt_sack_ranges(&rec, ranges, 8), 1);
                     EXPECT_EQ(ranges[0][0], 100);
                     EXPECT_EQ(ranges[0][1], 104);
                     EXPECT_EQ(nolt_pkt_capability(p), nullptr);  // the first record is not one
                     auto *ack = reinterpret_cast<nolt_ack_body_t *>(p->body);
                     EXPECT_EQ(ack->next_seq, 0x60);
                     EXPECT_EQ(ack->rtt, 10000);
                     EXPECT_EQ(ack->free_bufs, 256);
                 }});
    // Version-2 data keeps the sequence number in word 2. Word 1, 60010006, packs boundary 3 below
    // the clear control bit, message number 1 in the upper half and the version marks 6 in the low
    // bits.
    v.push_back({"version-2 data, a message in one packet", "10000002 60010006 00000009 00000abc 616263",
                 [] { return buildData(2, 9, "abc"); },
                 [] { return noltpeer::dataV2(0x10000002, 9, 3, 0, 1, 0xABC, {'a', 'b', 'c'}); }, V2,
                 [](nolt_pkt_t *p) {
                     EXPECT_FALSE(nolt_pkt_is_ctrl(p));
                     EXPECT_EQ(p->version, 2);
                     EXPECT_EQ(nolt_pkt_data_seq(p), 9);
                     EXPECT_EQ(nolt_pkt_data_boundary(p), 3);
                     EXPECT_EQ(nolt_pkt_data_msgno(p), 1u);
                     EXPECT_EQ(nolt_pkt_body_len(p), 3);
                     EXPECT_EQ(memcmp(p->body, "abc", 3), 0);
                 }});
    // Version 1 uses the whole of word 1 for the sequence number and moves boundary and message
    // number to word 2, where boundary 3 takes the top two bits: c0000001. With no room for
    // version marks in word 1, the caller has to choose the V1 parser.
    v.push_back({"version-1 data, a message in one packet", "10000002 00000006 c0000001 00000abc 616263",
                 [] { return buildData(1, 6, "abc"); },
                 [] { return noltpeer::dataV1(0x10000002, 6, 3, 0, 1, 0xABC, {'a', 'b', 'c'}); }, V1,
                 [](nolt_pkt_t *p) {
                     // Sequence number 6 sets the bits that mark version 2 on other packets.
                     EXPECT_EQ(p->version, 1);
                     EXPECT_EQ(nolt_pkt_data_seq(p), 6);
                     EXPECT_EQ(nolt_pkt_data_boundary(p), 3);
                     EXPECT_EQ(nolt_pkt_data_class(p), 0);
                     EXPECT_EQ(p->hdr[2], 0xC0000001u);
                     EXPECT_EQ(memcmp(p->body, "abc", 3), 0);
                 }});
    // The low half of the token travels first: 0x0123456789ABCDEF is sent as 89abcdef 01234567.
    // The length is 16 + 32 = 48.
    v.push_back({"0-RTT request without data (48 bytes)",
                 "00000000 800d0006 00000000 0000c350 01000020 00000000 89abcdef 01234567 10000002 00001234 "
                 "100005dc 00000000",
                 [] {
                     nolt_ortt_block_t b = orttBlock(0x89ABCDEF, 0x01234567, 0x1234);
                     return buildCtrl(2, 0, NOLT_PKT_TYPE_0RTT_REQ, 0, 50000, &b, 32);
                 },
                 [] {
                     noltpeer::OrttBlock o;
                     o.token = 0x0123456789ABCDEFull;
                     o.noltfd = 0x10000002;
                     o.isn = 0x1234;
                     o.flowWindow = 4096;
                     o.mss = 1500;
                     return noltpeer::control(2, 0, noltpeer::OrttReq, 0, 50000, noltpeer::orttBlock(o));
                 },
                 Ortt,
                 [](nolt_pkt_t *p) {
                     EXPECT_EQ(nolt_pkt_ctrl_type(p), 13);
                     auto *b = reinterpret_cast<nolt_ortt_block_t *>(p->body);
                     EXPECT_EQ(b->marker, 1);
                     EXPECT_EQ(b->data_follows, 0);
                     EXPECT_EQ(b->block_len, 32);
                     EXPECT_EQ(b->token_lo, 0x89ABCDEFu);
                     EXPECT_EQ(b->token_hi, 0x01234567u);
                     EXPECT_EQ(b->flow_window, 4096);
                     EXPECT_EQ(b->mss, 1500);
                     // Nothing follows the 32-byte block, so there is no room for a data packet.
                     EXPECT_EQ(p->ortt_data_room, 0);
                 }});
    // Here the token is made of the two link ids, 0xFFFFFFFF in the high word and 7 in the low
    // one, and the ISN is the constant 0x04030201. No peer encoder is given, so only the library's
    // bytes are compared with the table.
    v.push_back({"P2P 0-RTT request", "00000000 80100006 00000000 0000c350 01000020 00000000 00000007 ffffffff "
                                      "10000002 04030201 100005dc 00000000",
                 [] {
                     nolt_ortt_block_t b = orttBlock(7, 0xFFFFFFFF, NOLT_ORTT_P2P_ISN);
                     return buildCtrl(2, 0, NOLT_PKT_TYPE_0RTT_P2P_REQ, 0, 50000, &b, 32);
                 },
                 nullptr, Ortt,
                 [](nolt_pkt_t *p) {
                     EXPECT_EQ(nolt_pkt_ctrl_type(p), 16);
                     EXPECT_EQ(reinterpret_cast<nolt_ortt_block_t *>(p->body)->isn, 0x04030201u);
                 }});
    // The body names the highest number received before the gap, 99, and the one that revealed it,
    // 104. Both arrived, so the lost ones are 100 to 103: 104 - 99 - 1 = 4.
    v.push_back({"NAK, version 1", "10000002 80030002 00000000 00000abc 00000063 00000068",
                 [] {
                     nolt_nak_body_t nak = {0x63, 0x68};
                     return buildCtrl(1, 0x10000002, NOLT_PKT_TYPE_NAK, 0, 0xABC, &nak, 8);
                 },
                 [] { return noltpeer::control(1, 0x10000002, noltpeer::Nak, 0, 0xABC, noltpeer::nakBody(0x63, 0x68)); },
                 V1,
                 [](nolt_pkt_t *p) {
                     auto *nak = reinterpret_cast<nolt_nak_body_t *>(p->body);
                     EXPECT_EQ(nolt_nak_lost_count(nak->highest, nak->revealed), 4);
                 }});
    // Without a body the packet is the bare 16-byte header; a null body with length 0 is a valid
    // argument.
    v.push_back({"keep-alive, version 2", "10000002 80010006 00000000 00000000",
                 [] { return buildCtrl(2, 0x10000002, NOLT_PKT_TYPE_KEEPALIVE, 0, 0, nullptr, 0); },
                 [] { return noltpeer::control(2, 0x10000002, noltpeer::KeepAlive, 0, 0, {}); }, V2,
                 [](nolt_pkt_t *p) { EXPECT_EQ(nolt_pkt_body_len(p), 0); }});
    // Word 2 repeats the number of the ACK being answered, the same 5 as in the ACK vector.
    v.push_back({"ACK2, version 2", "10000002 80060006 00000005 00000000",
                 [] { return buildCtrl(2, 0x10000002, NOLT_PKT_TYPE_ACK2, 5, 0, nullptr, 0); },
                 [] { return noltpeer::control(2, 0x10000002, noltpeer::Ack2, 5, 0, {}); }, V2,
                 [](nolt_pkt_t *p) { EXPECT_EQ(p->hdr[2], 5u); }});
    // Parsed through Generic, which thus has to accept a version-1 control packet that is no
    // handshake.
    v.push_back({"shutdown, version 1", "10000002 80050002 00000000 00000000",
                 [] { return buildCtrl(1, 0x10000002, NOLT_PKT_TYPE_SHUTDOWN, 0, 0, nullptr, 0); },
                 [] { return noltpeer::control(1, 0x10000002, noltpeer::Shutdown, 0, 0, {}); }, Generic,
                 [](nolt_pkt_t *p) { EXPECT_EQ(nolt_pkt_ctrl_type(p), 5); }});
    return v;
}

// Three checks for each row: the library writes the bytes, the peer's encoder agrees where there
// is one, and the named parser gets the fields back from the fixed bytes, not from the library's
// own output.
TEST(NoltPacket, FixedVectorsBothWays) {
    for (const Vector &v : vectors()) {
        SCOPED_TRACE(v.name);
        const Bytes expected = fromHex(v.hex);
        EXPECT_EQ(toHex(v.library()), toHex(expected));
        if (v.peer) {
            EXPECT_EQ(toHex(v.peer()), toHex(expected));
        }
        Pkt pkt;
        // ASSERT, because the checks below read through body pointers that only a successful parse
        // sets up.
        ASSERT_EQ(parse(v.parser, pkt.p, expected), 0);
        EXPECT_EQ(pkt->len, static_cast<int>(expected.size()));
        uint32_t w0 = noltpeer::get32(expected, 0);
        EXPECT_EQ(pkt->hdr[0], w0);
        v.check(pkt.p);
    }
}

// Payload kinds of FEC mode: the kind word and the words that follow it are
// converted on a first transmission only; the receiver converts them back by
// the kind it reads.
std::string wireHex(const std::string &hex) { return toHex(fromHex(hex)); }

using nolttest::hostWords;

// Sends each kind as a first transmission and as a retransmission, then parses the first datagram.
// Reading is in two steps: the parser converts the header only, and nolt_pkt_read_payload_kind
// converts the leading payload words.
TEST(NoltPacket, PayloadKindsInFecModeBothWays) {
    const std::string header = "10000002" "60010006" "00000005" "00000abc";
    for (const nolttest::PayloadKindVector &c : nolttest::payloadKindVectors()) {
        SCOPED_TRACE(c.kind);
        Pkt pkt;
        nolt_pkt_set_data(pkt.p, 2, 0x10000002, 5, NOLT_BOUNDARY_SOLO, 0, 1, 0xABC);
        ASSERT_EQ(nolt_pkt_set_payload(pkt.p, c.payload.data(), static_cast<int>(c.payload.size())), 0);
        // Tells the serialiser how many leading words to convert. It is not sent as a separate
        // field; the receiver finds the kind in the first payload word.
        pkt->payload_kind = c.kind;
        // The last two arguments are first transmission and FEC mode.
        ASSERT_EQ(nolt_pkt_data_serialize(pkt.p, 2, 1, 1), 0);
        const Bytes first = pkt.wire();
        EXPECT_EQ(toHex(first), wireHex(header + c.wire));
        // A retransmission leaves the converted words as they are.
        ASSERT_EQ(nolt_pkt_data_serialize(pkt.p, 2, 0, 1), 0);
        // The words were already converted in the packet's own buffer. A second conversion would
        // swap them back to host order, and the receiver would read a wrong kind.
        EXPECT_EQ(toHex(pkt.wire()), wireHex(header + c.wire));

        Pkt got;
        ASSERT_EQ(nolt_pkt_deserialize_v2(got.p, first.data(), static_cast<int>(first.size())), 0);
        EXPECT_EQ(toHex(Bytes(got->body, got->buf + got->len)), wireHex(c.wire));  // the parse leaves the payload
        // Converts in place, so the same body range that held wire words above holds the sender's
        // host words below.
        ASSERT_EQ(nolt_pkt_read_payload_kind(got.p), 0);
        EXPECT_EQ(got->payload_kind, c.kind);
        EXPECT_EQ(toHex(Bytes(got->body, got->buf + got->len)), toHex(c.payload));
    }
    // Outside FEC mode the same packet travels as queued.
    Pkt plain;
    nolt_pkt_set_data(plain.p, 2, 0x10000002, 5, NOLT_BOUNDARY_SOLO, 0, 1, 0xABC);
    const Bytes payload = hostWords({0x5A5A0002, 1, 2, 3, 4}, "");
    ASSERT_EQ(nolt_pkt_set_payload(plain.p, payload.data(), static_cast<int>(payload.size())), 0);
    // The kind is set, but FEC mode is off in the call below, so it has no effect and the words
    // leave in host order.
    plain->payload_kind = 2;
    ASSERT_EQ(nolt_pkt_data_serialize(plain.p, 2, 1, 0), 0);
    // The two halves are formatted apart, so the space that toHex puts between groups has to be
    // added by hand.
    EXPECT_EQ(toHex(plain.wire()), wireHex(header) + " " + toHex(payload));
}

// The length rule on both sides. Kind 2 covers five words, 20 bytes, and kind 3 four words, 16
// bytes; the samples stop one word short, at 16 and 12 bytes.
TEST(NoltPacket, PayloadKindWordsMustFitThePayload) {
    nolttest::LogCollector log;
    const std::string header = "10000002" "60010006" "00000005" "00000abc";
    const std::string shortPayloads[] = {
        "",                                          // no kind word at all
        "0002",                                      // half a word
        "00000002" "00000001" "00000002" "00000003", // kind 2 needs five words
        "00000003" "00000001" "00000002",            // kind 3 needs four
    };
    for (const std::string &payload : shortPayloads) {
        SCOPED_TRACE(payload);
        const Bytes datagram = fromHex(header + payload);
        Pkt got;
        // The packet parser accepts these datagrams, as it does not look into the payload; only
        // reading the kind refuses them.
        ASSERT_EQ(nolt_pkt_deserialize_v2(got.p, datagram.data(), static_cast<int>(datagram.size())), 0);
        EXPECT_EQ(nolt_pkt_read_payload_kind(got.p), -1);
        EXPECT_EQ(toHex(Bytes(got->body, got->buf + got->len)), wireHex(payload));  // left as it came
        EXPECT_TRUE(log.hasAny("nolt_pkt_read_payload_kind length error"));
    }
    // A sender refuses a kind whose words its payload does not hold.
    Pkt pkt;
    nolt_pkt_set_data(pkt.p, 2, 0x10000002, 5, NOLT_BOUNDARY_SOLO, 0, 1, 0xABC);
    // Eight bytes, while kind 2 needs 20.
    const Bytes twoWords = hostWords({2, 1}, "");
    ASSERT_EQ(nolt_pkt_set_payload(pkt.p, twoWords.data(), 8), 0);
    pkt->payload_kind = 2;
    EXPECT_EQ(nolt_pkt_data_serialize(pkt.p, 2, 1, 1), -1);
    // A refused packet has length 0, so no half-converted bytes are left to send.
    EXPECT_EQ(pkt->len, 0);
}

// The datagram is header, block and a complete data packet with its own header: 16 + 32 + 20 = 68
// bytes. It is read in two steps, first the request and then, from the same packet object, the
// data inside it.
TEST(NoltPacket, AZeroRttRequestCarriesOneDataPacket) {
    Bytes data = noltpeer::dataV2(0, 1, 3, 0, 1, 0x77, {'h', 'i', '!', '!'});
    noltpeer::OrttBlock o;
    o.dataFollows = 1;
    // Counted from the start of the block, not of the datagram: the data begins right behind the
    // 32-byte block.
    o.dataOffset = 32;
    o.dataLen = static_cast<uint16_t>(data.size());
    o.noltfd = 0x10000009;
    Bytes body = noltpeer::orttBlock(o);
    body.insert(body.end(), data.begin(), data.end());
    Bytes request = noltpeer::control(2, 0, noltpeer::OrttReq, 0, 0x55, body);
    Pkt pkt;
    ASSERT_EQ(nolt_pkt_deserialize_ortt(pkt.p, request.data(), static_cast<int>(request.size())), 0);
    auto *block = reinterpret_cast<nolt_ortt_block_t *>(pkt->body);
    EXPECT_EQ(block->data_follows, 1);
    // The bytes left after the block, 16 + 4 = 20 here. This is the upper limit for the length
    // passed to the second step.
    EXPECT_EQ(pkt->ortt_data_room, static_cast<int>(data.size()));
    ASSERT_EQ(nolt_pkt_deserialize_ortt_data(pkt.p, static_cast<int>(data.size()) + 1), -1);  // more than it holds
    // Parsed afresh, so the accepted case does not depend on what the refused call left in the
    // packet.
    ASSERT_EQ(nolt_pkt_deserialize_ortt(pkt.p, request.data(), static_cast<int>(request.size())), 0);
    ASSERT_EQ(nolt_pkt_deserialize_ortt_data(pkt.p, static_cast<int>(data.size())), 0);
    EXPECT_FALSE(nolt_pkt_is_ctrl(pkt.p));
    EXPECT_EQ(nolt_pkt_data_seq(pkt.p), 1);
    // The request had timestamp 0x55, so 0x77 shows that the header now is that of the inner
    // packet. The block pointer taken above no longer describes this packet.
    EXPECT_EQ(pkt->hdr[3], 0x77u);
    EXPECT_EQ(memcmp(pkt->body, "hi!!", 4), 0);
}

// ---- refusals ----

struct Refusal {
    const char *what;
    Bytes datagram;
    Parser parser;
};

// Takes the bytes by value, so the caller's datagram is unchanged. A smaller n cuts the end off, a
// larger one pads it with fill.
Bytes withLength(Bytes b, size_t n, uint8_t fill = 0) {
    b.resize(n, fill);
    return b;
}

// Each datagram breaks one rule and is otherwise well formed, so a refusal can be traced to that
// rule. The limits checked are 16 to 1500 bytes, whole words for version-2 control, and lengths
// inside the packet that stay within what arrived.
TEST(NoltPacket, ParsersRefuseWhatDoesNotFit) {
    const Bytes ka2 = noltpeer::control(2, 1, noltpeer::KeepAlive, 0, 0, {});
    Bytes extFlagNoRoom = ka2;
    // Byte 7 is the low byte of word 1, and its bit 0 announces an extension. The datagram ends at
    // byte 16, where the extension's total would begin.
    extFlagNoRoom[7] |= 1;
    // Sets the extension flag and writes the total into bytes 16 and 17, high byte first. At size
    // 24 there are 8 bytes behind the header, so totals 0 and 2 are less than the total's own
    // word, 6 is not a whole number of words, and 12 runs past the end.
    auto withExtTotal = [&](uint16_t total, size_t size) {
        Bytes b = withLength(ka2, size);
        b[7] |= 1;
        b[16] = static_cast<uint8_t>(total >> 8);
        b[17] = static_cast<uint8_t>(total);
        return b;
    };
    noltpeer::OrttBlock longBlock;
    // Only 32 bytes of block follow the header, so a length of 64 points past the datagram.
    longBlock.blockLen = 64;
    noltpeer::OrttBlock shortBlock;
    // Eight bytes end before the token, although the bytes for it are present.
    shortBlock.blockLen = 8;
    const Refusal refusals[] = {
        {"15 bytes", withLength(ka2, 15), V2},
        {"15 bytes, before the handshake", withLength(ka2, 15), Generic},
        {"1501 bytes", withLength(ka2, 1501), V2},
        {"1501 bytes, version 1", withLength(noltpeer::control(1, 1, noltpeer::KeepAlive, 0, 0, {}), 1501), V1},
        {"version-2 control not in whole words", withLength(ka2, 22), V2},
        {"extension flag without room", extFlagNoRoom, V2},
        {"extension total 0", withExtTotal(0, 24), V2},
        {"extension total 2", withExtTotal(2, 24), V2},
        {"extension total 6", withExtTotal(6, 24), V2},
        {"extension past the datagram", withExtTotal(12, 24), V2},
        {"data with extension past it", [] {
             Bytes d = noltpeer::dataV2(1, 2, 3, 0, 1, 0, {1, 2, 3, 4});
             // The data packet has 20 bytes, so an extension of 40 behind the 16-byte header would
             // end at 56.
             d[7] |= 1;
             d[16] = 0;
             d[17] = 40;
             return d;
         }(), V2},
        {"data before the handshake", noltpeer::dataV2(1, 2, 3, 0, 1, 0, {1}), Generic},
        {"0-RTT without the version bits", noltpeer::control(1, 0, noltpeer::OrttReq, 0, 0, noltpeer::orttBlock({})), Ortt},
        {"0-RTT block longer than the datagram", noltpeer::control(2, 0, noltpeer::OrttReq, 0, 0, noltpeer::orttBlock(longBlock)), Ortt},
        {"0-RTT block shorter than its fields", noltpeer::control(2, 0, noltpeer::OrttReq, 0, 0, noltpeer::orttBlock(shortBlock)), Ortt},
        {"0-RTT without a block", noltpeer::control(2, 0, noltpeer::OrttReq, 0, 0, {}), Ortt},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        // A new packet for each case, so no fields of an earlier parse can influence the result.
        Pkt pkt;
        EXPECT_EQ(parse(r.parser, pkt.p, r.datagram), -1);
    }
}

TEST(NoltPacket, VersionOneReadsAsItCame) {
    // Bit 1 set and bit 2 clear: version 1 even with bit 0 set; bytes 16.. are body.
    Bytes b = noltpeer::control(1, 1, noltpeer::Ack2, 0, 0, fromHex("00140000 aabbccdd"));
    // The low byte becomes 3. If bit 0 were obeyed, the first body word, 00140000, would pass for
    // the total of a 20-byte extension.
    b[7] |= 1;
    Pkt pkt;
    // The version-2 parser itself falls back to version 1 when the marks say so.
    ASSERT_EQ(nolt_pkt_deserialize_v2(pkt.p, b.data(), static_cast<int>(b.size())), 0);
    EXPECT_EQ(pkt->version, 1);
    EXPECT_EQ(pkt->ext, nullptr);
    EXPECT_EQ(bodyWord(pkt.p, 0), 0x00140000u);
    // A trailing partial word is accepted and stays as it came.
    Bytes partial = noltpeer::control(1, 1, noltpeer::Nak, 0, 0, fromHex("00000001 00000002 a1b2"));
    // The body has 10 bytes: two words are converted and the last two bytes are left alone. The
    // same remainder in version-2 control is refused.
    ASSERT_EQ(nolt_pkt_deserialize_v1(pkt.p, partial.data(), static_cast<int>(partial.size())), 0);
    EXPECT_EQ(bodyWord(pkt.p, 1), 2u);
    EXPECT_EQ(pkt->body[8], 0xA1);
    EXPECT_EQ(pkt->body[9], 0xB2);
    // A version-1 data payload is byte-identical to what was sent.
    Bytes payload(1400);
    // Neighbouring bytes differ, so any swapping inside a word would break the comparison below.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    // The sequence number is the largest there is, 2^31 - 1, and fills word 1 except for the
    // control bit; a wrong mask would lose part of it.
    Bytes data = noltpeer::dataV1(1, 0x7FFFFFFF, 2, 1, 4094, 9, payload);
    ASSERT_EQ(nolt_pkt_deserialize_v1(pkt.p, data.data(), static_cast<int>(data.size())), 0);
    EXPECT_EQ(nolt_pkt_data_seq(pkt.p), 0x7FFFFFFF);
    EXPECT_EQ(nolt_pkt_data_class(pkt.p), 1);
    EXPECT_EQ(nolt_pkt_data_msgno(pkt.p), 4094u);
    EXPECT_EQ(memcmp(pkt->body, payload.data(), payload.size()), 0);
}

// The packet parser checks the extension's total only; each record is checked when it is read. So
// all these packets parse, and a bad record shows in nolt_pkt_capability, nolt_pkt_ext_next or
// nolt_pkt_sack_ranges.
TEST(NoltPacket, ExtensionRecordsAreReadWithinTheirBounds) {
    struct Case {
        const char *what;
        std::vector<Bytes> records;
        bool capability;
        // The count-above-length case has a 16-byte record, which holds one range after its type
        // and count words, but claims two. In the last case a record of 64 bytes sits in an
        // extension with 8 bytes of records, so the walk stops before any SACK is seen.
        int sack;  // ranges of the first SACK record, -1 refused, -2 none
    } cases[] = {
        {"capability", {noltpeer::capabilityRecord(2)}, true, -2},
        {"capability not valid", {noltpeer::capabilityRecord(2, 0)}, false, -2},
        {"capability of another type", {noltpeer::capabilityRecord(2, 1, 4)}, false, -2},
        {"capability second", {noltpeer::rcvCountersRecord(1, 2, 3), noltpeer::capabilityRecord(2)}, false, -2},
        {"eight ranges", {noltpeer::sackRecord(std::vector<std::pair<uint32_t, uint32_t>>(8, {1, 2}))}, false, 8},
        {"nine ranges", {noltpeer::sackRecord(std::vector<std::pair<uint32_t, uint32_t>>(9, {1, 2}))}, false, -1},
        {"count above its length", {fromHex("00100002 00000002 00000001 00000002")}, false, -1},
        {"record past the extension", {fromHex("00400002 00000001")}, false, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = noltpeer::control(2, 1, noltpeer::Ack, 0, 0, {}, noltpeer::extension(c.records));
        Pkt pkt;
        ASSERT_EQ(nolt_pkt_deserialize_v2(pkt.p, b.data(), static_cast<int>(b.size())), 0);
        EXPECT_EQ(nolt_pkt_capability(pkt.p) != nullptr, c.capability);
        int sack = -2;
        nolt_ext_record_t rec;
        // Starts behind the word with the total and moves on by the returned offset; a result of
        // zero or less ends the walk, at the end of the records or at one that does not fit.
        for (int at = 4; (at = nolt_pkt_ext_next(pkt.p, at, &rec)) > 0;) {
            if (rec.type != NOLT_EXT_SACK) continue;
            // Room for eight ranges, which is why nine are refused and not cut short.
            int32_t ranges[8][2];
            sack = nolt_pkt_sack_ranges(&rec, ranges, 8);
            break;
        }
        EXPECT_EQ(sack, c.sack);
    }
}

TEST(NoltPacket, TheOlderRevisionLogsExtensionAnomalies) {
    nolttest::LogCollector log;
    // The counters record takes 16 bytes and the total word 4, which gives the length 20 in the
    // log line. The extension is skipped, so the body is still the four payload bytes.
    Bytes data = noltpeer::dataV2(1, 2, 3, 0, 1, 0, {9, 9, 9, 9}, noltpeer::extension({noltpeer::rcvCountersRecord(1, 2, 3)}));
    Pkt pkt;
    ASSERT_EQ(nolt_pkt_deserialize_v2(pkt.p, data.data(), static_cast<int>(data.size())), 0);
    EXPECT_EQ(nolt_pkt_body_len(pkt.p), 4);
    Bytes ack = noltpeer::control(2, 1, noltpeer::Ack, 0, 0, {});
    ack[7] |= 1;
    // Adds the four bytes of the extension's first word as zeros; the next line makes the total
    // 40. Header and extension would end at 56, past the 20 bytes there are.
    ack.resize(20);
    ack[17] = 40;
    EXPECT_EQ(nolt_pkt_deserialize_v2(pkt.p, ack.data(), static_cast<int>(ack.size())), -1);
    // The profile decides whether the two anomaly lines are written. Comparing with it checks
    // their absence as well as their presence, while the length error at the end is expected under
    // both profiles.
    const bool pellix = nolt_profile()->parse_logs_ext_anomalies;
    EXPECT_EQ(log.has(2, " ----- internal_strerror  ----> data has ext length:20, data:"), pellix);
    EXPECT_EQ(log.has(0, "----- internal_strerror  ----> ctrl ACK len:20, has ext length:40\n"), pellix);
    EXPECT_TRUE(log.has(2, " nolt_pkt_deserialize_v2 length error, hlen:56, pkt:20\n"));
}

// ---- serialisation refusals ----

TEST(NoltPacket, ARefusedSerialisationLeavesNothingToSend) {
    nolttest::LogCollector log;
    Pkt pkt;
    uint8_t big[1500] = {};
    nolt_pkt_set_ctrl(pkt.p, 1, NOLT_PKT_TYPE_PING, 0, 0);
    // A stale length, so that the 0 below can only come from the refusal.
    pkt->len = 99;
    EXPECT_EQ(nolt_pkt_ctrl_serialize(pkt.p, big, 1488, 2), -1);  // 1504 bytes
    EXPECT_EQ(pkt->len, 0);
    EXPECT_TRUE(log.has(2, " nolt_pkt_ctrl_serialize_v2 length error, hlen:16, pkt:1504\n"));
    // Six bytes are not whole words. Version 1 refuses them too when sending, although its parser
    // accepts a partial last word.
    EXPECT_EQ(nolt_pkt_ctrl_serialize(pkt.p, big, 6, 2), -1);
    EXPECT_EQ(nolt_pkt_ctrl_serialize(pkt.p, big, 1501, 2), -1);
    EXPECT_EQ(nolt_pkt_ctrl_serialize(pkt.p, big, 6, 1), -1);
    EXPECT_TRUE(log.has(0, "----- internal_strerror  ----> ctrl packet length:6\n"));
    EXPECT_EQ(pkt->len, 0);
    // 16 + 1484 is the largest packet allowed; the payload of 1485 tried below is one byte too
    // many.
    EXPECT_EQ(nolt_pkt_ctrl_serialize(pkt.p, big, 1484, 2), 0);  // exactly 1500
    EXPECT_EQ(pkt->len, 1500);

    Pkt data;
    nolt_pkt_set_data(data.p, 2, 1, 5, 3, 0, 1, 0);
    EXPECT_EQ(nolt_pkt_set_payload(data.p, big, 1485), -1);
    // Set by hand, because nolt_pkt_set_payload would not produce such a length. It is set again
    // for version 1, since the refusal resets it to 0.
    data->len = 1501;
    EXPECT_EQ(nolt_pkt_data_serialize(data.p, 2, 1), -1);
    EXPECT_EQ(data->len, 0);
    data->len = 1501;
    EXPECT_EQ(nolt_pkt_data_serialize(data.p, 1, 1), -1);

    Pkt v1;
    v1->version = 1;
    const uint32_t record[] = {0x00080002, 0};
    EXPECT_EQ(nolt_pkt_ext_append(v1.p, record, 8), -1);  // version 2 only
    v1->version = 2;
    EXPECT_EQ(nolt_pkt_ext_append(v1.p, record, 6), -1);  // whole words only
    // Header and record alone make 16 + 1484 = 1500, which leaves nothing for the extension's
    // total word.
    EXPECT_EQ(nolt_pkt_ext_append(v1.p, big, 1484), -1);  // no room
}

// A request is serialised once and kept for repeats. Between repeats only the timestamp may
// change, and a later serialisation with another destination must not damage the extension.
TEST(NoltPacket, AStoredRequestIsResentWithANewTimestamp) {
    Pkt pkt;
    nolt_hs_body_t h = classicRequest();
    nolt_capability_t cap = capability(1);
    nolt_pkt_set_ctrl(pkt.p, 0, NOLT_PKT_TYPE_HANDSHAKE, 0, 100);
    pkt->version = 2;
    ASSERT_EQ(nolt_pkt_ext_append(pkt.p, &cap, 16), 0);
    ASSERT_EQ(nolt_pkt_ctrl_serialize(pkt.p, &h, NOLT_HS_BODY_LEN, 2), 0);
    Bytes first = pkt.wire();
    // Changes the serialised bytes in place, so the stored packet can go out again without a new
    // serialisation.
    nolt_pkt_set_timestamp(pkt.p, 0x01020304);
    Bytes resent = pkt.wire();
    EXPECT_EQ(noltpeer::get32(resent, 12), 0x01020304u);
    // Puts the old timestamp back into the copy, so that the comparison covers every other byte.
    resent[12] = first[12], resent[13] = first[13], resent[14] = first[14], resent[15] = first[15];
    EXPECT_EQ(resent, first);
    // Serialised again (new w0), the extension is not converted twice.
    pkt->hdr[0] = 0x10000003;
    ASSERT_EQ(nolt_pkt_ctrl_serialize(pkt.p, &h, NOLT_HS_BODY_LEN, 2), 0);
    noltpeer::Decoded d = noltpeer::decode(pkt.wire());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.w[0], 0x10000003u);
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_EQ(d.records[0].type, 1);
    // The extension was already in wire order after the first serialisation. A second conversion
    // would turn 0x00020100 into 0x00010200 here.
    EXPECT_EQ(d.records[0].words[0], 0x00020100u);
}

// ---- sequence numbers ----

TEST(NoltSeq, ComparesAndCountsAcrossTheWrap) {
    // Sequence numbers have 31 bits and wrap from 0x7FFFFFFF to 0. Up to a distance of 0x3FFFFFFE
    // the plain difference counts; from 0x3FFFFFFF on the pair is taken to lie across the wrap and
    // 2^31 is added or subtracted. For 10 and 0x7FFFFFF0 that is 16 steps to 0 and 10 more, 26.
    struct Case {
        int32_t a, b;
        int cmpSign;
        int32_t off;
    } cases[] = {
        {5, 3, 1, 2},
        {3, 5, -1, -2},
        {0, 0x7FFFFFFF, 1, 1},
        {0x7FFFFFFF, 0, -1, -1},
        {0x3FFFFFFE, 0, 1, 0x3FFFFFFE},
        {0, 0x3FFFFFFE, -1, -0x3FFFFFFE},
        {0x3FFFFFFF, 0, -1, -0x40000001},  // 0x3FFFFFFF - 2^31
        {0, 0x3FFFFFFF, 1, 0x40000001},  // 2^31 - 0x3FFFFFFF
        {10, 0x7FFFFFF0, 1, 26},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
        int32_t cmp = nolt_seq_cmp(c.a, c.b);
        // Reduced to its sign, since the size of the result is not part of what callers may rely
        // on; nolt_seq_off gives the distance.
        EXPECT_EQ(cmp > 0 ? 1 : (cmp < 0 ? -1 : 0), c.cmpSign);
        EXPECT_EQ(nolt_seq_off(c.a, c.b), c.off);
    }
    EXPECT_EQ(nolt_seq_incr(0x7FFFFFFF), 0);
    EXPECT_EQ(nolt_seq_decr(0), 0x7FFFFFFF);
    EXPECT_EQ(nolt_nak_lost_count(99, 100), 0);  // {Y - 1, Y}: nothing lost
    // Across the wrap: 0x7FFFFFFF and 0 lie between the two numbers.
    EXPECT_EQ(nolt_nak_lost_count(0x7FFFFFFE, 1), 2);
}

// ---- over real sockets ----

struct Delivery {
    Bytes bytes;
    // Large enough for an IPv4 or an IPv6 sender.
    sockaddr_in6 from;
};

// Called by the multiplexer for each datagram; context is the vector that collects them. Bytes and
// address are copied, so they stay valid after the callback returns.
void keepDatagram(void *context, int, char *buf, int len, const sockaddr *from, int fromlen) {
    Delivery d;
    d.bytes.assign(buf, buf + len);
    memcpy(&d.from, from, static_cast<size_t>(fromlen));
    static_cast<std::vector<Delivery> *>(context)->push_back(d);
}

// The wire peer on a foreign loopback address sends every vector to a
// library socket; the library's multiplexer reads them and its parsers
// agree with the table. The library then answers with its own packets,
// which the peer decodes with its own decoder.
TEST(NoltPacket, CrossesRealSocketsBetweenTheLibraryAndTheWirePeer) {
    nolt_socket_t *sock = nolt_socket_init_noltfd(2, 2, 0, 0x10000002);
    ASSERT_NE(sock, nullptr);
    // Port 0 lets the system choose a free one. The peer sends to sock->local, which therefore has
    // to hold the port really bound.
    ASSERT_EQ(nolt_socket_bind_host(sock, "127.0.0.1", 0), 0);
    nolt_iomux_t *mux = nolt_iomux_init();
    ASSERT_EQ(nolt_iomux_add(mux, sock->sock), 0);
    noltpeer::RawUdpPeer peer("127.0.0.2");
    const std::vector<Vector> table = vectors();
    for (const Vector &v : table) ASSERT_TRUE(peer.sendTo(fromHex(v.hex), sock->local.sa.in4));
    std::vector<Delivery> got;
    // The number of passes is bounded, so a datagram that never arrives fails the size check below
    // instead of hanging the test.
    for (int pass = 0; pass < 300 && got.size() < table.size(); ++pass) nolt_iomux_poll(mux, keepDatagram, &got);
    ASSERT_EQ(got.size(), table.size());
    // Row and datagram are matched by index: one socket sends to one other over loopback, so they
    // arrive in the order of the table.
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(got[i].from.sin6_family, AF_INET);
        EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&got[i].from)->sin_addr.s_addr, htonl(0x7F000002));
        Pkt pkt;
        ASSERT_EQ(parse(table[i].parser, pkt.p, got[i].bytes), 0);
        table[i].check(pkt.p);
    }

    // The library answers: a version-2 handshake answer with capability and a NAK.
    ASSERT_EQ(nolt_socket_set_peer(sock, reinterpret_cast<const sockaddr *>(&peer.address()), sizeof(sockaddr_in)), 0);
    Pkt answer;
    nolt_hs_body_t h = classicRequest();
    // A negative request type travels as two's complement, ffffffff.
    h.req_type = -1;
    h.cookie = 0x5EED;
    nolt_capability_t cap = capability(2);
    nolt_pkt_set_ctrl(answer.p, 0x10000005, NOLT_PKT_TYPE_HANDSHAKE, 0, kTs);
    answer->version = 2;
    ASSERT_EQ(nolt_pkt_ext_append(answer.p, &cap, 16), 0);
    ASSERT_EQ(nolt_pkt_ctrl_serialize(answer.p, &h, NOLT_HS_BODY_LEN, 2), 0);
    ASSERT_EQ(nolt_socket_send(sock, answer->buf, answer->len, 0), 84);
    Bytes in;
    ASSERT_TRUE(peer.receive(in, testsupport::kNoProgressMs));
    noltpeer::Decoded d = noltpeer::decode(in);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.ctrl);
    EXPECT_EQ(d.version, 2);
    EXPECT_EQ(d.type, noltpeer::Handshake);
    EXPECT_EQ(d.w[0], 0x10000005u);
    EXPECT_EQ(d.w[3], kTs);
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_EQ(d.records[0].words[1], 2u);  // settings
    EXPECT_EQ(noltpeer::bodyWord(d, 5), 0xFFFFFFFFu);  // request type -1
    EXPECT_EQ(noltpeer::bodyWord(d, 7), 0x5EEDu);
    EXPECT_EQ(noltpeer::bodyWord(d, 8), 0x0100007Fu);

    Pkt data;
    // The largest sequence number with boundary 2, class 1 and message number 4094, so that the
    // fields sharing word 2 are all in use at once.
    nolt_pkt_set_data(data.p, 1, 0x10000005, 0x7FFFFFFF, NOLT_BOUNDARY_FIRST, 1, 4094, 33);
    ASSERT_EQ(nolt_pkt_set_payload(data.p, "payload", 7), 0);
    ASSERT_EQ(nolt_pkt_data_serialize(data.p, 1, 1), 0);
    ASSERT_EQ(nolt_socket_sendto(sock, data->buf, data->len, 0, reinterpret_cast<const sockaddr *>(&peer.address()),
                                 sizeof(sockaddr_in)),
              23);
    ASSERT_TRUE(peer.receive(in, testsupport::kNoProgressMs));
    // The flag tells the decoder that this is version 1. The low bits of sequence number
    // 0x7FFFFFFF are all set and would otherwise read as version 2 with an extension.
    d = noltpeer::decode(in, true);
    EXPECT_FALSE(d.ctrl);
    EXPECT_EQ(d.seq, 0x7FFFFFFFu);
    EXPECT_EQ(d.boundary, 2);
    EXPECT_EQ(d.classFlag, 1);
    EXPECT_EQ(d.msgNo, 4094u);
    EXPECT_EQ(std::string(d.body.begin(), d.body.end()), "payload");

    // The multiplexer still has the socket's descriptor registered, so it goes first and the
    // socket after it.
    nolt_iomux_release(mux);
    nolt_socket_release(sock, 1);
}

}  // namespace
