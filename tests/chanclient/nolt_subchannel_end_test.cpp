// A session's sub channel over the real nolt library, in a tunnel that stays
// up (the stand-in main channel), under the proxy client's own upkeep: the
// device end (a nolt channel in this process) sends numbered messages, the
// local reader takes every one, then the sub channel ends while the tunnel
// is up. The device's close (its goodbye after the last byte) ended the
// stream: the local end gets a FIN. A link that broke (the library's break:
// a refused acknowledgement, its silence) was cut: the local end gets a
// reset, never a FIN as if the stream were whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "EndedSubChannel.h"
#include "TunnelUpkeep.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"

using namespace ChanClientTest;

namespace {

constexpr int kSession = 0x2a;
constexpr int kMessages = 300;

P2PChannelPtr noltSubChannel(ChannelTest::PathEnd& end)
{
    P2PChannelPtr channel;
    CP2pChannelMng::create(channel, 0, 1 << 20, 1 << 20, ChannelReadable(), &end.info, end.socket, "pid@sn",
                           linkThroughP2P, 1400, transTypeNolt, "pid", "1.0.0", kSession, true, 0);
    return channel;
}

void release(P2PChannelPtr& channel)
{
    if (!channel) return;
    channel->stopRecvTimer();
    CP2pChannelMng::removeChannel(channel);  // closes its link: the goodbye once what it sent is acknowledged
    channel.reset();
}

// What the library does when a link breaks (a refused ACK or NAK, 60 s of
// silence): the link moves to broken and raises its events.
bool breakLink(int noltfd)
{
    int err = 0;
    nolt_connection_t* conn = nolt_united_lookup(noltfd, &err, nullptr);
    if (conn == nullptr) return false;
    nolt_bufmgnt_mark_broken(conn->bufmgnt, NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR);
    nolt_connection_put(conn);
    return true;
}

// The device end and the client end of one session's sub channel, opened
// without a handshake, each completed with the other's record.
struct NoltSubPair {
    ChannelTest::PathEnd device, client;
    P2PChannelPtr deviceEnd, clientEnd;

    bool open()
    {
        ChannelTest::bindPair(device, client);
        deviceEnd = noltSubChannel(device);
        clientEnd = noltSubChannel(client);
        if (!deviceEnd || !clientEnd || !deviceEnd->connect() || !clientEnd->listen()) return false;
        ChannelHandshakeInfo forDevice{clientEnd->getMSS(), clientEnd->getFd(), kSession};
        ChannelHandshakeInfo forClient{deviceEnd->getMSS(), deviceEnd->getFd(), kSession};
        if (forDevice.mss <= 0) forDevice.mss = 1428;
        if (forClient.mss <= 0) forClient.mss = 1428;
        if (deviceEnd->setHandshakeInfo(forDevice) < 0 || clientEnd->setHandshakeInfo(forClient) < 0) return false;
        return testsupport::eventually([&] {
            return deviceEnd->getState() == ptcpChannelStateConnSuccess &&
                   clientEnd->getState() == ptcpChannelStateConnSuccess;
        });
    }
    ~NoltSubPair()
    {
        release(deviceEnd);
        release(clientEnd);
    }
};

enum class SubEnd { deviceCloses, linkBreaks };

class ChanClientNoltSubChannelEnd : public ::testing::TestWithParam<SubEnd> {};
INSTANTIATE_TEST_SUITE_P(How, ChanClientNoltSubChannelEnd, ::testing::Values(SubEnd::deviceCloses, SubEnd::linkBreaks),
                         [](const ::testing::TestParamInfo<SubEnd>& info) {
                             return std::string(info.param == SubEnd::deviceCloses ? "device_closes" : "link_breaks");
                         });

TEST_P(ChanClientNoltSubChannelEnd, AClosedStreamEndsWithAFinABrokenOneWithAReset)
{
    OneSessionTunnel s;
    ASSERT_TRUE(s.open());
    NoltSubPair pair;
    ASSERT_TRUE(pair.open());
    const uint32_t subId = pair.clientEnd->getChannelId();
    s.t.client->addSubChannel(subId, s.id, pair.clientEnd);
    Upkeep upkeep(std::move(s.t.client));

    // Its readable callback: every 1 ms here.
    std::atomic<bool> testEnds{false};
    std::thread readable([&] {
        while (!testEnds) {
            upkeep.with([&](TestClient& c) { c.mainChannelRead(linkNowMs(), subId); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    struct Stopper {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Stopper()
        {
            flag = true;
            thread.join();
        }
    } stopper{testEnds, readable};

    int sent = 0;
    ASSERT_TRUE(testsupport::eventually([&] {
        while (sent < kMessages) {
            CPacket message = numberedMessage(s.id, sent);
            if (pair.deviceEnd->send(message) != static_cast<int>(message.size())) break;
            ++sent;
        }
        return sent == kMessages;
    }));
    const std::string first = readUpTo(s.pair.peer, size_t(kMessages) * kSize);
    ASSERT_EQ(orderFault(first, kMessages), "");
    if (GetParam() == SubEnd::deviceCloses)
        release(pair.deviceEnd);
    else
        ASSERT_TRUE(breakLink(pair.clientEnd->getFd()));
    const Received rest = readToEnd(s.pair.peer, 65536, nullptr);
    EXPECT_TRUE(rest.bytes.empty()) << rest.bytes.size() << " bytes more";
    EXPECT_STREQ(endName(rest.end), endName(GetParam() == SubEnd::deviceCloses ? End::fin : End::reset));
    EXPECT_EQ(upkeep.portTunnelState(), proxyChannelStateConnSuccess) << "the tunnel stays up";
}

}  // namespace
