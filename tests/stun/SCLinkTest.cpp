// CSCLink: the punch messages on the wire (checked against hand-written
// bytes), the address readers, and the bound of the assembled datagram.
#include <poll.h>

#include <functional>

#include <gtest/gtest.h>

#include "StunBytesUtil.h"
#include "LoopbackSocket.h"
#include "peer/StunResponder.h"
#include "StunClient/SCLink.h"

using namespace stuntest;
using namespace Vornex::DAZEzaruz;

namespace {

// Waits at most 2 s for one datagram. A time-out, a failed poll or recv and an empty datagram all
// give empty Bytes, so a message that never came shows up as a mismatch in the caller's comparison
// and not as a hang.
Bytes receiveOne(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) <= 0) {
        return {};
    }
    unsigned char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
}

const Bytes kIceId = hex("01 02 03 04 05 06 07 08");
// The 12-byte id handed to the link before sending. The responses must echo it, while the request
// must carry the id returned in newTid instead.
const Bytes kAnsweredTid = hex("b7 e7 a7 01 bc 34 d6 86 fa 87 df ae");

}  // namespace

TEST(SCLink, PunchMessagesOnTheWire)
{
    LoopbackSocket sender;
    LoopbackSocket peerSocket;
    Address peer("127.0.0.1", peerSocket.port);
    CSCLink link;
    link.init(sender.fd);
    link.setIceId(kIceId.data());
    link.setTransactionId(kAnsweredTid.data(), 12);

    // An output of sendContrRequest. The expected bytes are built by a function, not stored up
    // front, because this id is known only after the send; built earlier, they would hold twelve
    // zeros.
    unsigned char newTid[12] = {};
    struct Case {
        const char* name;
        std::function<int()> send;
        std::function<Bytes()> expected;
    } cases[] = {
        {"controlling request", [&] { return link.sendContrRequest(peer, newTid, 0, "192.0.2.1", 5000); },
         [&] {
             return concat({hex("00 01 00 18 21 12 a4 42"), Bytes(newTid, newTid + 12), hex("80 2a 00 08"), kIceId,
                            hex("00 04 00 08 00 01 13 88 c0 00 02 01")});
         }},
        {"controlled response with address", [&] { return link.sendContrAddrResponse(peer, 0, "192.0.2.9", 80); },
         [&] {
             return concat({hex("01 01 00 18 21 12 a4 42"), kAnsweredTid, hex("80 29 00 08"), kIceId,
                            hex("00 04 00 08 00 01 00 50 c0 00 02 09")});
         }},
        {"controlled response, inverted", [&] { return link.sendContrResponse(peer, 1); },
         [&] { return inverted(concat({hex("01 01 00 0c 21 12 a4 42"), kAnsweredTid, hex("80 29 00 08"), kIceId})); }},
    };
    // Send comes first, then expected(). Each round also takes its own datagram off the socket, so
    // the next case does not read a stale one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, c.send());
        Bytes received = receiveOne(peerSocket.fd);
        EXPECT_EQ(toHex(c.expected()), toHex(received));
    }

    CSCLink unbound;
    EXPECT_EQ(-1, unbound.sendContrResponse(peer, 0)) << "a link without a socket cannot send";
}

TEST(SCLink, DatagramLargerThanTheBufferIsNotSent)
{
    LoopbackSocket sender;
    LoopbackSocket peerSocket;
    Socket socket(sender.fd, false);
    CSCLink link;
    CStunMSG msg;
    msg.createBindingRequest();
    // 700 is a multiple of 4 and needs no padding, so each text takes 704 bytes with its attribute
    // header; three of them and the 20-byte message header come to 2132. Adding them succeeds, and
    // the refusal is expected only from sendMsg.
    const std::string text(700, 'x');
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, msg.addSoftware(text.data(), static_cast<int>(text.size())));
    }
    IoVec* pieces = nullptr;
    int count = 0;
    ASSERT_TRUE(msg.toIOVec(&pieces, &count));
    EXPECT_EQ(-1, link.sendMsg(pieces, count, Address("127.0.0.1", peerSocket.port), socket, 0));
    pollfd pfd{peerSocket.fd, POLLIN, 0};
    // The return value alone would not show that no part was sent, so the receiving socket must
    // stay silent too.
    EXPECT_EQ(0, ::poll(&pfd, 1, 50)) << "nothing went out";
}

TEST(SCLink, AddressReaders)
{
    LoopbackSocket sender;
    Socket socket(sender.fd, false);
    // Length 0x24 is 36, three attributes of 12 bytes. Each has a different address and port, so a
    // reader that picks the wrong attribute fails.
    Bytes datagram = concat({hex("01 01 00 24 21 12 a4 42"), kAnsweredTid,
                             hex("00 01 00 08 00 01 13 88 c0 00 02 01"),                 // MAPPED 192.0.2.1:5000
                             hex("00 04 00 08 00 01 00 50 0a 00 00 01"),                 // SOURCE 10.0.0.1:80
                             hex("00 05 00 08 00 01 0d 96 cb 00 71 02")});               // CHANGED 203.0.113.2:3478
    CStunMSG msg;
    ASSERT_EQ(0, msg.parseMsg(datagram.data(), static_cast<int>(datagram.size())));
    CSCLink link;
    struct Case {
        const char* name;
        int (CSCLink::*read)(const unsigned char* const*, StunResult*, const Socket&);
        const char* ip;
        int port;
    } cases[] = {
        {"MAPPED-ADDRESS", &CSCLink::dealMappedAddress, "192.0.2.1", 5000},
        {"SOURCE-ADDRESS", &CSCLink::dealSouceAddress, "10.0.0.1", 80},
        {"CHANGED-ADDRESS", &CSCLink::dealChangedAddress, "203.0.113.2", 3478},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed for each reader, so a value left by the previous one cannot satisfy the checks.
        StunResult result{};
        ASSERT_EQ(0, (link.*c.read)(msg.getAttributes(), &result, socket));
        // All three readers report through the same mappedIp and mappedPort fields, whichever
        // attribute they read; fd comes from the socket passed in.
        EXPECT_STREQ(c.ip, result.mappedIp);
        EXPECT_EQ(c.port, result.mappedPort);
        EXPECT_EQ(sender.fd, result.fd);
    }
    Address local;
    // The local address is taken from SOURCE-ADDRESS, not from MAPPED-ADDRESS.
    ASSERT_EQ(0, link.getLocalAddr(msg.getAttributes(), local));
    EXPECT_STREQ("10.0.0.1", local.getIp());
    EXPECT_EQ(80, local.getPort());

    // A header with length 0 still parses. The same msg is used again, so this also checks that
    // the attributes of the earlier datagram are gone: both readers must return -1.
    Bytes bare = concat({hex("01 01 00 00 21 12 a4 42"), kAnsweredTid});
    ASSERT_EQ(0, msg.parseMsg(bare.data(), static_cast<int>(bare.size())));
    StunResult untouched{};
    EXPECT_EQ(-1, link.dealMappedAddress(msg.getAttributes(), &untouched, socket));
    EXPECT_EQ(-1, link.getLocalAddr(msg.getAttributes(), local));
}
