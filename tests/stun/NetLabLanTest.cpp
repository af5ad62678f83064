// The lab's LAN option: hosts beside the client on one bridge in the router
// reach the client directly and by broadcast, and the server through the
// router's masquerade, like a home LAN.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "lab/NetLab.h"

using stuntest::NatLab;
using stuntest::RouterOptions;
using stuntest::udpSocketIn;

namespace {

constexpr uint16_t kPort = 28591;

bool sendTo(int fd, const std::string& ip, const std::string& text)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(text.size());
}

// The next datagram within 2 s as "SOURCE-IP TEXT", or "" when none came.
std::string receive(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) != 1) {
        return "";
    }
    char buf[256];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    return n < 0 ? "" : std::string(ip) + " " + std::string(buf, static_cast<size_t>(n));
}

class NetLabLan : public testing::Test {
protected:
    void SetUp() override
    {
        std::string reason = NatLab::unsupportedReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }
};

TEST_F(NetLabLan, HostsShareTheClientsSegmentAndItsRouter)
{
    RouterOptions lan;
    lan.lanHosts = 2;
    lan.dropUnsolicited = true;
    NatLab lab({lan, RouterOptions()});
    ASSERT_TRUE(lab.ok());
    const NatLab::Side& side = lab.side(0);
    ASSERT_EQ(2u, side.lanHosts.size());
    EXPECT_EQ("192.0.2.3", side.lanHosts[0].ip);
    EXPECT_EQ("192.0.2.4", side.lanHosts[1].ip);
    EXPECT_TRUE(lab.side(1).lanHosts.empty());

    int client = udpSocketIn(lab.clientNs(), kPort);
    int host0 = udpSocketIn(side.lanHosts[0].ns, kPort);
    int host1 = udpSocketIn(side.lanHosts[1].ns, kPort);
    int server = udpSocketIn(lab.serverNs(), kPort);
    ASSERT_TRUE(client >= 0 && host0 >= 0 && host1 >= 0 && server >= 0);

    // Directly on the segment, both ways: no address translation.
    ASSERT_TRUE(sendTo(host0, side.clientIp, "hello client"));
    EXPECT_EQ("192.0.2.3 hello client", receive(client));
    ASSERT_TRUE(sendTo(client, side.lanHosts[1].ip, "hello host"));
    EXPECT_EQ("192.0.2.2 hello host", receive(host1));

    // A broadcast of the client reaches every host on the segment.
    int on = 1;
    ASSERT_EQ(0, ::setsockopt(client, SOL_SOCKET, SO_BROADCAST, &on, sizeof on));
    ASSERT_TRUE(sendTo(client, "255.255.255.255", "who is there"));
    EXPECT_EQ("192.0.2.2 who is there", receive(host0));
    EXPECT_EQ("192.0.2.2 who is there", receive(host1));

    // Towards the server a host leaves through the router, seen as its public address.
    ASSERT_TRUE(sendTo(host1, side.serverIp, "to the server"));
    EXPECT_EQ(std::string(side.routerPublicIp) + " to the server", receive(server));

    // The other side's client is not on this segment: only the public road.
    int other = udpSocketIn(lab.side(1).clientNs, kPort);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(sendTo(host0, lab.side(1).clientIp, "across"));
    EXPECT_EQ("", receive(other));
    for (int fd : {client, host0, host1, server, other}) {
        ::close(fd);
    }
}

TEST_F(NetLabLan, RefusesMoreHostsThanItHasAddressesFor)
{
    RouterOptions tooMany;
    tooMany.lanHosts = NatLab::kMaxLanHosts + 1;
    NatLab lab({tooMany});
    EXPECT_FALSE(lab.ok());
}

TEST_F(NetLabLan, HostsAreRemovedWithTheLab)
{
    std::string host;
    {
        RouterOptions lan;
        lan.lanHosts = 1;
        NatLab lab({lan});
        ASSERT_TRUE(lab.ok());
        host = lab.side(0).lanHosts.at(0).ns;
        EXPECT_TRUE(stuntest::runCommand("ip netns exec " + host + " true"));
    }
    EXPECT_FALSE(stuntest::runCommand("ip netns exec " + host + " true 2>/dev/null"));
}

}  // namespace
