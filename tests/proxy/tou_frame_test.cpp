// Tunnel messages as the device sees them: fixed byte vectors written by hand
// from the message layouts, the writers of the tunnel, and the two checks
// every reader applies.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FakeChannel.h"
#include "Proxy/ProxyChannel.h"
#include "Proxy/TouFrame.h"
#include "SimTunnelFrame.h"
#include "TouLogLines.h"

using namespace Vornex::Tou;
using ProxyTest::FakeChannel;
using Vornex::Memory::CPacket;
using Bytes = std::vector<uint8_t>;

namespace {

// The constructor wraps fake in a P2PChannelPtr and hands it to the tunnel, and nothing here
// deletes it. The plain pointer is kept so that tests can set send results and look at what was
// sent.
struct TunnelWithFake {
    FakeChannel* fake = new FakeChannel(77);
    CProxyChannel tunnel;
    TunnelWithFake() { tunnel.setMainChannel(P2PChannelPtr(fake)); }
    // Only the newest message is returned. With nothing sent it gives an empty vector, so a
    // comparison fails plainly instead of calling back() on an empty list.
    Bytes last() { return fake->sentBytes().empty() ? Bytes() : fake->sentBytes().back(); }
};

// Builds a packet whose size() is exactly the number of bytes given, since the checks compare that
// size with the one the header calls for.
CPacket packetOf(const Bytes& bytes)
{
    // The packet is made with at least one byte of room and then cut back to size 0, so that
    // putData starts at the front. Without the cut the bytes would follow the zeros the packet was
    // made with.
    CPacket packet(bytes.empty() ? 1 : bytes.size(), 0);
    packet.resize(0);
    if (!bytes.empty()) packet.putData(bytes.data(), bytes.size());
    return packet;
}

}  // namespace

TEST(TouFrame, WritersProduceTheFixedBytes)
{
    TunnelWithFake t;
    const uint8_t handshake[8] = {0x00, 0x00, 0x04, 0x78, 0x0A, 0x0B, 0x0C, 0x0D};
    // Copied as raw memory, so the value holds the bytes 1, 2, 3, 4 in that order whatever the
    // host's byte order. The resume case expects the same order back; a writer that converted the
    // value to network order would send 4, 3, 2, 1 from a little-endian host.
    uint32_t pauseAckValue;
    memcpy(&pauseAckValue, "\x01\x02\x03\x04", 4);

    struct Case {
        const char* name;
        std::function<bool()> write;
        Bytes expected;
    };
    // In the first byte the high half is the version and the low half the type, so 0x11 is version
    // 1, type 1. The syn length counts only what follows the 12-byte header: 8 for the short body,
    // 0x10 with the 8 handshake bytes added. Port 8000 is 0x1F40, high byte first, and the
    // argument 17 goes out as 0x01 in byte 12. The DISC acknowledgement keeps length 0 although
    // four letters follow.
    const Case cases[] = {
        {"syn", [&] { return t.tunnel.sendSyn(0x01020304, "127.0.0.1", 8000, 17, nullptr); },
         {0x11, 0, 0, 0x08, 1, 2, 3, 4, 0, 0, 0, 0, 0x01, 0, 0x1F, 0x40, 0x7F, 0, 0, 1}},
        {"syn with handshake", [&] { return t.tunnel.sendSyn(0x01020304, "127.0.0.1", 8000, 17, handshake); },
         {0x11, 0, 0, 0x10, 1, 2, 3, 4, 0, 0, 0, 0, 0x01, 0, 0x1F, 0x40, 0x7F, 0, 0, 1,
          0, 0, 0x04, 0x78, 0x0A, 0x0B, 0x0C, 0x0D}},
        {"ack DISC", [&] { return t.tunnel.sendAck(0x01020304, 2); },
         {0x12, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 'D', 'I', 'S', 'C'}},
        {"keep-alive", [&] { return t.tunnel.sendKeepAlive(); }, {0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"fin", [&] { return t.tunnel.sendFin(); }, {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"pause", [&] { return t.tunnel.sendPause(); }, {0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"resume success", [&] { return t.tunnel.sendResumeSuccess(); }, {0x1B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"resume echoes the pause-ack bytes", [&] { return t.tunnel.sendResume(pauseAckValue); },
         {0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
    };
    // All cases share one tunnel and last() sees only the newest message. Each expected vector
    // differs from the one before it, so a writer that returned true without sending would still
    // fail the comparison.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.write());
        EXPECT_EQ(t.last(), c.expected);
    }
}

// The length field leaves out the 12-byte header: "abc" gives length 3 in a message of 15 bytes,
// and an empty payload still gives a whole message of 12. Each byte of the session id has its top
// bit set, so a sign extension while packing it would show.
TEST(TouFrame, DataMessagesCarryTheirPayloadLength)
{
    const Bytes empty = {0x10, 0, 0, 0, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 0};
    const Bytes three = {0x10, 0, 0, 3, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 0, 'a', 'b', 'c'};
    CPacket p0 = touBuildData(0xA0B0C0D0, "", 0);
    CPacket p3 = touBuildData(0xA0B0C0D0, "abc", 3);
    EXPECT_EQ(Bytes(p0.getBuffer(), p0.getBuffer() + p0.size()), empty);
    EXPECT_EQ(Bytes(p3.getBuffer(), p3.getBuffer() + p3.size()), three);
}

TEST(TouFrame, WriterFailuresAreReportedAndLogged)
{
    ChannelTest::TouLogLines log;
    {
        TunnelWithFake t;
        // The syn body has four bytes for the address, so an IPv6 address does not fit and a host
        // name is not looked up. Both are refused before anything reaches the channel, which the
        // empty list of sent messages proves.
        EXPECT_FALSE(t.tunnel.sendSyn(1, "::1", 80, 0, nullptr));
        EXPECT_FALSE(t.tunnel.sendSyn(1, "localhost", 80, 0, nullptr));
        EXPECT_TRUE(t.fake->sentBytes().empty());

        // A result of -1 logs two lines, the channel error and the general failure. A result of 0
        // is also a failure for the caller, and it adds to the general line.
        t.fake->sendResult = -1;
        EXPECT_FALSE(t.tunnel.sendKeepAlive());
        EXPECT_EQ(log.count("send ret == -1, error!!!!"), 1u);
        EXPECT_EQ(log.count("call sendData failed."), 1u);
        t.fake->sendResult = 0;
        EXPECT_FALSE(t.tunnel.sendFin());
        // The log is not cleared between the steps, so this is a running total: one line from the
        // keep-alive and one from the fin.
        EXPECT_EQ(log.count("call sendData failed."), 2u);
    }
    // This tunnel never gets a main channel, so the writer has to return false and log instead of
    // using a channel that is not there.
    CProxyChannel bare;
    EXPECT_FALSE(bare.sendPause());
    EXPECT_GE(log.count("channel has closed!"), 1u);
}

TEST(TouFrame, ChecksAcceptExactlyOneWholeMessage)
{
    // The length field and the real size are set apart from each other, so that a case can make
    // them disagree. The length bytes are written only when the message reaches byte 3, which
    // keeps the 1-byte case inside its vector.
    auto header = [](uint8_t byte0, uint16_t length, size_t size) {
        Bytes b(size, 0);
        b[0] = byte0;
        if (size > 3) {
            b[2] = static_cast<uint8_t>(length >> 8);
            b[3] = static_cast<uint8_t>(length);
        }
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        // The two answers are independent. A data message of the wrong size is not valid but still
        // counts as session data, because that check goes by the type, 0 or 5, once a full header
        // is there.
        bool valid, sessionData;
    };
    // Data needs 12 plus its length: length 3 takes 15 bytes, not 14 or 16. Type 5 has 8 more
    // fixed bytes, so length 4 takes 24. A syn must match its length too, 20 with 8 or 28 with 16.
    // A 16-byte acknowledgement passes with any length tried here, even 5, but a 24-byte one needs
    // length 12. Types 12 and 15 are refused at any size tried, and the version plays no part.
    const Case cases[] = {
        {"data, empty payload", header(0x10, 0, 12), true, true},
        {"data, 3 bytes", header(0x10, 3, 15), true, true},
        {"data, one byte short", header(0x10, 3, 14), false, true},
        {"data, one byte over", header(0x10, 3, 16), false, true},
        {"version 0", header(0x00, 0, 12), true, true},
        {"version 2", header(0x20, 0, 12), true, true},
        {"syn 20, length 8", header(0x11, 8, 20), true, false},
        {"syn 28, length 8", header(0x11, 8, 28), false, false},
        {"syn 28, length 16", header(0x11, 16, 28), true, false},
        {"ack 24, length 12", header(0x12, 12, 24), true, false},
        {"ack 24, length 0", header(0x12, 0, 24), false, false},
        {"ack 16, length 5", header(0x12, 5, 16), true, false},
        {"keep-alive", header(0x13, 0, 12), true, false},
        {"keep-alive, 13 bytes", header(0x13, 0, 13), false, false},
        {"type 5", header(0x15, 4, 24), true, true},
        {"type 5, short", header(0x15, 4, 23), false, true},
        {"type 6", header(0x16, 0, 20), true, false},
        {"type 6, 21 bytes", header(0x16, 0, 21), false, false},
        {"pause-ack", header(0x18, 0, 16), true, false},
        {"resume-ack", header(0x1A, 0, 16), true, false},
        {"type 12", header(0x1C, 0, 12), false, false},
        {"type 15", header(0x1F, 0, 20), false, false},
        {"11 bytes", header(0x10, 0, 11), false, false},
        {"1 byte", header(0x10, 0, 1), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPacket packet = packetOf(c.bytes);
        EXPECT_EQ(CProxyChannel::checkTouPacket(packet), c.valid);
        EXPECT_EQ(CProxyChannel::isSessionData(packet), c.sessionData);
    }
}

TEST(TouFrame, RefusalsNameTheSizes)
{
    ChannelTest::TouLogLines log;
    // Eleven bytes are one short of a header, so the refusal can name only the size and no type.
    Bytes eleven(11, 0x10);
    CProxyChannel::checkTouPacket(packetOf(eleven));
    EXPECT_EQ(log.count("unkown message packet! size:11, dropping"), 1u);
    Bytes high(12, 0);
    // The low half of 0x1D is type 13, which has no known size. The log shows that as an expected
    // length of -1 beside the real size of 12.
    high[0] = 0x1D;
    CProxyChannel::checkTouPacket(packetOf(high));
    EXPECT_EQ(log.count("packet.size()[12] != [-1]packetLength message type[13]"), 1u);
}

// The simulated device reads every message the writers produce as the same
// fields, with its own reader written from the message tables.
TEST(TouFrame, DeviceReaderAgreesWithTheWriters)
{
    TunnelWithFake t;
    const uint8_t handshake[8] = {0x00, 0x00, 0x04, 0x78, 0x0A, 0x0B, 0x0C, 0x0D};
    t.tunnel.sendSyn(0x0A0B0C0D, "127.0.0.1", 8000, 17, handshake);
    t.tunnel.sendAck(0x01020304, 2);
    t.tunnel.sendKeepAlive();
    t.tunnel.sendResume(0x04030201);
    const auto sent = t.fake->sentBytes();
    // The checks below index this list, so a missing message must end the test here.
    ASSERT_EQ(sent.size(), 4u);

    sim::SimTouFrame frame;
    ASSERT_TRUE(sim::simTouParse(sent[0].data(), sent[0].size(), frame));
    sim::SimSyn syn;
    ASSERT_TRUE(sim::simTouReadSyn(frame, syn));
    EXPECT_EQ(frame.session, 0x0A0B0C0Du);
    // The writer was given 17, and the device reads 1.
    EXPECT_EQ(syn.priority, 1);
    EXPECT_EQ(syn.port, 8000);
    EXPECT_EQ(std::vector<uint8_t>(syn.ip, syn.ip + 4), std::vector<uint8_t>({127, 0, 0, 1}));
    EXPECT_TRUE(syn.handshake);
    // The handshake is read high byte first: 0x0478 is 4 * 256 + 120 = 1144, and the next four
    // bytes are the connection id.
    EXPECT_EQ(syn.mss, 1144u);
    EXPECT_EQ(syn.connId, 0x0A0B0C0Du);

    ASSERT_TRUE(sim::simTouParse(sent[1].data(), sent[1].size(), frame));
    EXPECT_EQ(frame.type, sim::simTouAck);
    // The length field of this message is 0, so the reader must take the body from the bytes that
    // are really there.
    EXPECT_EQ(frame.body, "DISC");
    ASSERT_TRUE(sim::simTouParse(sent[2].data(), sent[2].size(), frame));
    EXPECT_EQ(frame.type, sim::simTouKeepAlive);
    ASSERT_TRUE(sim::simTouParse(sent[3].data(), sent[3].size(), frame));
    EXPECT_EQ(frame.type, sim::simTouResume);
    EXPECT_EQ(frame.version, 1);

    // And the library's checks accept what the device writes.
    const std::string fromDevice[] = {sim::simTouAckMessage(5, "CONN"), sim::simTouDataMessage(5, "abc"),
                                      sim::simTouWrite(sim::simTouFin, 0, 0, "")};
    for (const std::string& m : fromDevice) {
        CPacket p = packetOf(Bytes(m.begin(), m.end()));
        EXPECT_TRUE(CProxyChannel::checkTouPacket(p)) << sim::simHex(m);
    }
}

// The device's answer to a 28-byte Syn: "CONN" with length 12 and its own
// mss and connId, big-endian (24 bytes), which the library's check takes as
// one whole acknowledgement.
TEST(TouFrame, DeviceConnCarriesItsHandshakeBlock)
{
    // Here the length does count the letters: 4 for CONN plus 8 for the block make 0x0C, unlike
    // the DISC message, which carries 0.
    const Bytes expected = {0x12, 0, 0, 0x0C, 1, 2, 3, 4, 0, 0, 0, 0, 'C', 'O', 'N', 'N',
                            0, 0, 0x04, 0x78, 0x0A, 0x0B, 0x0C, 0x0D};
    const std::string conn = sim::simTouConnWithHandshake(0x01020304, 1144, 0x0A0B0C0D);
    EXPECT_EQ(Bytes(conn.begin(), conn.end()), expected);
    EXPECT_TRUE(CProxyChannel::checkTouPacket(packetOf(expected)));
}
